// Storage and streaming commands: each decodes its request, makes one call
// into storage (the file system, or its file transfers) and encodes the
// reply; long transfers report later on the data channel.
#include "protocol/storage_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "protocol/payload.hpp"
#include "protocol/reply.hpp"
#include "queues/msgque.hpp"
#include "rf/rf.hpp"
#include "runtime/regs.hpp"
#include "storage/file.hpp"
#include "storage/file_transfers.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace {

constexpr std::uint32_t kMaxListIds = 8000;

// The file system the commands work on; until one is given, an unmounted
// one, which lists nothing and refuses every change as read only.
filesystem* current_fs = nullptr;

filesystem& fs()
{
    static filesystem unmounted;
    return current_fs != nullptr ? *current_fs : unmounted;
}

int fail(const char* text)
{
    QueError(text, 0, 1);
    return -1;
}

// A storage operation that did not happen: "ROUTINE : why".
int fail(const char* routine, fs_result why)
{
    const std::string text = fmt::format("{} : {}", routine, fs_result_text(why));
    return fail(text.c_str());
}

// The reply of a command that answers nothing but success.
int done(const char* routine, fs_result r) { return r == fs_result::ok ? 0 : fail(routine, r); }

// The receive port and attenuation in force now.
receive_setting current_receive_setting()
{
    std::lock_guard<std::mutex> hold(regs::regs_mutex);
    return {static_cast<std::uint8_t>(regs::read(regs::ATTEN) & fpga::kAttenRxMask),
            static_cast<std::uint8_t>((regs::read(regs::CONTROL) & fpga::kControlTxRxToReceiver) == 0 ? 1 : 0)};
}

} // namespace

void use_filesystem(filesystem& fs) { current_fs = &fs; }

int DoRxStart(payload_t p)
{
    if (p.size() != 8)
        return fail("RX_START : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    return done("RX_START", record_file(fs(), id, current_receive_setting()));
}

int DoTxStart(payload_t p)
{
    if (p.size() != 24)
        return fail("TX_START : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    const auto start = in.get<std::uint64_t>();
    const auto count = in.get<std::uint64_t>();
    return done("TX_START", play_file(fs(), id, start, count));
}

int DoRxCancel(payload_t p)
{
    if (!p.empty())
        return fail("RX_CANCEL : Incorrect payload length");
    nvme_io::cancel_rx();
    return 0;
}

int DoTxCancel(payload_t p)
{
    if (!p.empty())
        return fail("TX_CANCEL : Incorrect payload length");
    nvme_io::cancel_tx();
    return 0;
}

int DoFileReadAsyncCancel(payload_t p)
{
    if (!p.empty())
        return fail("FILE_READ_ASYNC_CANCEL : Incorrect payload");
    nvme_io::read_file_async_cancel();
    return 0;
}

int DoFilesystemList(payload_t p)
{
    if (p.size() != 4)
        return fail("FILESYSTEM_LIST : Incorrect payload length");
    const auto from = payload_reader(p).get<std::uint32_t>();
    const auto all = fs().get_all_files();
    const auto total = static_cast<std::uint32_t>(all.size());
    const std::uint32_t n = from >= total ? 0 : std::min(total - from, kMaxListIds);
    reply_writer out;
    out.put(total).put(n);
    for (const file& f : all.subspan(from >= total ? total : from, n))
        out.put(f.id);
    return out.length();
}

int DoFilesystemCreate(payload_t p)
{
    if (p.size() < 33)
        return fail("FILESYSTEM_CREATE : Incorrect payload length");
    payload_reader in(p);
    const auto size = in.get<std::uint64_t>();
    const auto meta = in.get<metadata>();
    const auto name = in.text(kMaxNameBytes);
    // Id 0 is a real file's id: a refusal is a failure reply, never 0.
    const fs_created made = fs().create_file(name, meta, size);
    if (!made.ok())
        return fail("FILESYSTEM_CREATE", made.result);
    return reply_writer().put(made.id).length();
}

int DoFilesystemDelete(payload_t p)
{
    if (p.size() != 8)
        return fail("FILESYSTEM_DELETE : Incorrect payload length");
    return done("FILESYSTEM_DELETE", delete_unused_file(fs(), payload_reader(p).get<std::uint64_t>()));
}

int DoFilesystemRename(payload_t p)
{
    if (p.size() < 9)
        return fail("FILESYSTEM_RENAME : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    return done("FILESYSTEM_RENAME", fs().rename_file(id, in.text(kMaxNameBytes)));
}

int DoFilesystemMetadata(payload_t p)
{
    if (p.size() < 32)
        return fail("FILESYSTEM_METADATA : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    return done("FILESYSTEM_METADATA", fs().set_metadata(id, in.get<metadata>()));
}

int DoFilesystemTruncate(payload_t p)
{
    if (p.size() != 24)
        return fail("FILESYSTEM_TRUNCATE : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    const auto start = in.get<std::uint64_t>();
    const auto length = in.get<std::uint64_t>();
    return done("FILESYSTEM_TRUNCATE", truncate_unused_file(fs(), id, start, length));
}

int DoDiskInfo(payload_t p)
{
    if (!p.empty())
        return fail("DISK_INFO : Incorrect payload length");
    const disk_info disk = get_disk_info(fs());
    return reply_writer().put(disk.total_blocks).put(disk.free_blocks).put(disk.block_size).length();
}

int DoDiskErrors(payload_t p)
{
    if (!p.empty())
        return fail("DISK_ERRORS : Incorrect payload length");
    return reply_writer().put(nvme::failed_commands()).length();
}

int DoFilesystemInfo(payload_t p)
{
    if (p.size() != 8)
        return fail("FILESYSTEM_LIST : Incorrect payload length");
    const file* f = fs().get_file(payload_reader(p).get<std::uint64_t>());
    if (f == nullptr)
        return -1;
    fmt::print("File: {} {}\n", f->name.size(), f->name);
    std::fflush(stdout);
    const std::uint64_t last = f->segments().empty() ? 0 : f->segments().back().length();
    const std::size_t name_bytes = std::min(f->name.size(), kMaxNameBytes);
    return reply_writer()
        .put(f->meta)
        .put(file_length(f->segments()))
        .put(static_cast<std::uint32_t>(f->segments().size()))
        .put(static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF)))
        .put(static_cast<std::uint32_t>(name_bytes))
        .bytes(f->name.data(), name_bytes)
        .length();
}

int DoFileRead(payload_t p)
{
    const std::uint64_t B = disk_block_size();
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    const auto first = in.get<std::uint64_t>();
    const auto count = in.get<std::uint32_t>();
    if (p.size() != 20 || count * B >= 65536)
        return fail("FILE_READ : Incorrect payload length");
    reply_writer out;
    const auto bytes = static_cast<std::size_t>(count * B);
    if (fs_result r = read_file_blocks(fs(), id, first, {out.reserve(bytes), bytes}); r != fs_result::ok)
        return r == fs_result::no_file ? -1 : fail("FILE_READ", r);
    return out.length();
}

int DoFileWrite(payload_t p)
{
    const std::uint64_t B = disk_block_size();
    if (p.size() <= 15 || (p.size() - 16) % B != 0)
        return fail("FILE_WRITE : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    const auto first = in.get<std::uint64_t>();
    const fs_result r = write_file_blocks(fs(), id, first, in.rest());
    return r == fs_result::ok ? 0 : r == fs_result::no_file ? -1 : fail("FILE_WRITE", r);
}

int DoFileReadAsync(payload_t p)
{
    if (p.size() != 20)
        return fail("FILE_READ_ASYNC : Incorrect payload");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    const auto offset = in.get<std::uint64_t>();
    const auto length = in.get<std::uint32_t>();
    return stream_file(fs(), id, offset, length) == fs_result::ok ? 0 : -1;
}

int DoFileFir(payload_t p)
{
    if (p.size() != 8)
        return fail("FILE_FIR : Incorrect payload length");
    const file* f = fs().get_file(payload_reader(p).get<std::uint64_t>());
    if (f == nullptr)
        return -1;
    reply_writer out;
    CalCorrectionRecord(f->meta.monitor_in == 0, f->meta.atten & fpga::kAttenRxMask,
                        out.reserve(kCorrectionRecordSize));
    return out.length();
}

int DoGetFir(payload_t p)
{
    payload_reader in(p);
    const auto port = in.get<std::uint8_t>();
    const auto atten = in.get<std::uint8_t>();
    if (p.size() != 2 || atten > 63)
        return fail("GET_FIR : Incorrect arguments");
    reply_writer out;
    CalCorrectionRecord(port == 0, atten, out.reserve(kCorrectionRecordSize));
    return out.length();
}
