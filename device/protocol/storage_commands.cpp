// Storage and streaming commands: each decodes its request, makes one call
// into storage (the file system, or its file transfers) and encodes the
// reply; long transfers report later on the data channel.
#include "protocol/storage_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "common/protocol/layouts.hpp"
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

// Caps the ids in one list reply; a host reaches the rest by asking again with a larger start
// position, since the reply also carries the total.
constexpr std::uint32_t kMaxListIds = protocol::file_list_reply_header::kMaxIds;

// The file system the commands work on; until one is given, an unmounted
// one, which lists nothing and refuses every change as read only.
filesystem* current_fs = nullptr;

// Handlers call this each time instead of keeping current_fs, so a command that arrives before
// use_filesystem works on the fallback and meets no null pointer.
filesystem& fs()
{
    static filesystem unmounted;
    return current_fs != nullptr ? *current_fs : unmounted;
}

// Queues the text on the error queue and returns -1. Handlers here return a negative number for
// failure, 0 for success without a payload, and otherwise the reply's length.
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
    // One hold of the mutex covers both register reads, so no writer that takes the same mutex can
    // change one between them and leave a mixed pair.
    std::lock_guard<std::mutex> hold(regs::regs_mutex);
    // The second member is inverted: it becomes 1 when the to-receiver bit is clear and 0 when it
    // is set.
    return {static_cast<std::uint8_t>(regs::read(regs::ATTEN) & fpga::kAttenRxMask),
            static_cast<std::uint8_t>((regs::read(regs::CONTROL) & fpga::kControlTxRxToReceiver) == 0 ? 1 : 0)};
}

// A recording of the file has ended: its gap list goes to the record and
// the record no longer says it runs (both stay in memory when the disk
// refuses them).
void settle_recording(std::uint64_t id, const std::vector<sample_gap>& gaps)
{
    // A refusal is only printed, not returned, so callers carry on; DoFileGaps still answers with
    // the list it holds.
    if (fs().set_gaps(id, true, gaps) != fs_result::ok)
        fmt::print("FILE_GAPS : the gap list of {} stays in memory; its record still says it runs\n", id);
}

// The samples from the start of `f` in its first `blocks` blocks.
std::uint64_t samples_in(const file& f, std::uint64_t blocks)
{
    // Two samples take three bytes. Three 512-byte blocks are 1536 bytes, or 1024 samples; one
    // such block gives 341, the partial sample being dropped. Multiplying before dividing keeps
    // the rounding to that single step.
    const std::uint64_t samples = blocks * disk_block_size() * 2 / 3;
    // A stored sample count of 0 sets no limit; otherwise it caps the result, because the last
    // block may be only partly filled.
    return f.meta.nsamples ? std::min(samples, f.meta.nsamples) : samples;
}

} // namespace

void use_filesystem(filesystem& fs) { current_fs = &fs; }

// Ended recordings have their gap list moved to the record, while running ones have their progress
// written once it has grown enough. Calls within the interval return before asking for the list of
// recordings.
void KeepRecordingRecords()
{
    using clock = std::chrono::steady_clock;
    // Kept between calls and moved only when a pass is made, so the interval runs from the start
    // of one pass to the start of the next.
    static clock::time_point last;
    const clock::time_point now = clock::now();
    if (now - last < kRecordingRecordInterval)
        return;
    last = now;
    for (const nvme_io::recording_progress& r : nvme_io::recordings_in_progress()) {
        std::vector<sample_gap> gaps;
        if (r.ended) {
            // Only this result comes with a final list. With any other the record is left as it
            // is.
            if (nvme_io::take_recorded_gaps(r.id, gaps) == nvme_io::recorded_gaps::ended)
                settle_recording(r.id, gaps);
            // An ended recording must not fall through to the progress write below, which is for
            // recordings still under way.
            continue;
        }
        // The file may be gone or its record no longer marked running; both are skipped. With
        // 4096-byte blocks the step is 256 blocks, so a record at 1000 is next written at 1256 or
        // later. The max keeps a block size of 0 from dividing by zero.
        const file* f = fs().get_file(r.id);
        // Once a second at most, and for 1 MiB more at least.
        if (f == nullptr || !f->recording_running ||
            r.blocks < f->recorded_blocks + kRecordingRecordBytes / std::max<std::uint64_t>(disk_block_size(), 1))
            continue;
        // One record write a second at most, from the control thread: the
        // recording's own writes never wait for it.
        fs().set_recording_progress(r.id, true, r.blocks);
    }
}

// The receive port and attenuation are read at the moment of the request and handed to record_file
// together with the id.
int DoRxStart(payload_t p)
{
    if (p.size() != protocol::file_request::kSize)
        return fail("RX_START : Incorrect payload length");
    payload_reader in(p);
    const auto request = protocol::file_request::decode(in);
    return done("RX_START", record_file(fs(), request.id, current_receive_setting()));
}

int DoTxStart(payload_t p)
{
    if (p.size() != protocol::file_range_request::kSize)
        return fail("TX_START : Incorrect payload length");
    payload_reader in(p);
    const auto request = protocol::file_range_request::decode(in);
    return done("TX_START", play_file(fs(), request.id, request.start, request.count));
}

// The request names no file, and success is answered without looking at whether a recording was
// running.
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
    if (p.size() != protocol::file_list_request::kSize)
        return fail("FILESYSTEM_LIST : Incorrect payload length");
    payload_reader in(p);
    const auto from = protocol::file_list_request::decode(in).from;
    const auto all = fs().get_all_files();
    const auto total = static_cast<std::uint32_t>(all.size());
    // The comparison comes first because the subtraction is unsigned: with 10 files and a start of
    // 12 it would wrap to a huge count instead of giving 0.
    const std::uint32_t n = from >= total ? 0 : std::min(total - from, kMaxListIds);
    reply_writer out;
    out.put_layout(protocol::file_list_reply_header{total, n});
    // The offset is clamped as well as the count, since subspan is undefined for an offset beyond
    // the end. A start past the last file yields an empty list, not an error.
    for (const file& f : all.subspan(from >= total ? total : from, n))
        out.put(f.id);
    return out.length();
}

int DoFilesystemCreate(payload_t p)
{
    // The extra byte demands at least one byte of name after the fixed part.
    if (p.size() < protocol::file_create_request::kSize + 1)
        return fail("FILESYSTEM_CREATE : Incorrect payload length");
    payload_reader in(p);
    // The reads follow the wire order of size, metadata and name; each one advances the reader, so
    // they cannot be swapped.
    const auto size = in.get<std::uint64_t>();
    const auto meta = in.get<metadata>(); // protocol::file_metadata's layout, as stored
    const auto name = in.text(kMaxNameBytes);
    // Id 0 is a real file's id: a refusal is a failure reply, never 0.
    const fs_created made = fs().create_file(name, meta, size);
    if (!made.ok())
        return fail("FILESYSTEM_CREATE", made.result);
    return reply_writer().put(made.id).length();
}

int DoFilesystemDelete(payload_t p)
{
    if (p.size() != protocol::file_request::kSize)
        return fail("FILESYSTEM_DELETE : Incorrect payload length");
    payload_reader in(p);
    return done("FILESYSTEM_DELETE", delete_unused_file(fs(), protocol::file_request::decode(in).id));
}

int DoFilesystemRename(payload_t p)
{
    if (p.size() < protocol::file_rename_request::kSize + 1)
        return fail("FILESYSTEM_RENAME : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    return done("FILESYSTEM_RENAME", fs().rename_file(id, in.text(kMaxNameBytes)));
}

int DoFilesystemMetadata(payload_t p)
{
    // Only a minimum is required here: bytes after the metadata are accepted and left unread.
    if (p.size() < protocol::file_metadata_request::kSize)
        return fail("FILESYSTEM_METADATA : Incorrect payload length");
    payload_reader in(p);
    const auto id = in.get<std::uint64_t>();
    return done("FILESYSTEM_METADATA", fs().set_metadata(id, in.get<metadata>()));
}

int DoFilesystemTruncate(payload_t p)
{
    if (p.size() != protocol::file_range_request::kSize)
        return fail("FILESYSTEM_TRUNCATE : Incorrect payload length");
    payload_reader in(p);
    const auto request = protocol::file_range_request::decode(in);
    return done("FILESYSTEM_TRUNCATE", truncate_unused_file(fs(), request.id, request.start, request.count));
}

int DoDiskInfo(payload_t p)
{
    if (!p.empty())
        return fail("DISK_INFO : Incorrect payload length");
    const disk_info disk = get_disk_info(fs());
    return reply_writer()
        .put_layout(protocol::disk_info_reply{disk.total_blocks, disk.free_blocks, disk.block_size})
        .length();
}

int DoDiskErrors(payload_t p)
{
    if (!p.empty())
        return fail("DISK_ERRORS : Incorrect payload length");
    return reply_writer().put(nvme::failed_commands()).length();
}

int DoFilesystemInfo(payload_t p)
{
    if (p.size() != protocol::file_request::kSize)
        return fail("FILESYSTEM_LIST : Incorrect payload length");
    payload_reader in(p);
    const file* f = fs().get_file(protocol::file_request::decode(in).id);
    // An unknown id fails without queuing a text, unlike a wrong length. The file reads, writes,
    // gap list and correction lookups do the same.
    if (f == nullptr)
        return -1;
    fmt::print("File: {} {}\n", f->name.size(), f->name);
    std::fflush(stdout);
    // Calling back() on an empty list is undefined, so a file without segments reports a last
    // fragment of 0.
    const std::uint64_t last = f->segments().empty() ? 0 : f->segments().back().length();
    const std::size_t name_bytes = std::min(f->name.size(), kMaxNameBytes);
    protocol::file_info_reply reply;
    reply.meta = {f->meta.nsamples, f->meta.freq,  f->meta.sample_rate,
                  f->meta.format,   f->meta.atten, f->meta.monitor_in};
    reply.blocks = file_length(f->segments());
    reply.fragments = static_cast<std::uint32_t>(f->segments().size());
    // Saturates instead of cutting off high bits: a length of 0x100000005 is reported as
    // 0xFFFFFFFF, not as 5.
    reply.last_fragment = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF));
    // This is a view into the file's own name, so the reply has to be encoded while the file entry
    // is still in place.
    reply.name = std::string_view(f->name).substr(0, name_bytes);
    return reply_writer().put_layout(reply).length();
}

// Answers from one of three sources: a recording whose list is not final yet gives only the
// pending state, one that has just ended gives its list directly, and otherwise the file's record
// is used.
int DoFileGaps(payload_t p)
{
    if (p.size() != protocol::file_request::kSize)
        return fail("FILE_GAPS : Incorrect payload length");
    payload_reader in(p);
    const std::uint64_t id = protocol::file_request::decode(in).id;
    const file* f = fs().get_file(id);
    if (f == nullptr)
        return -1;
    protocol::file_gaps_reply reply;
    std::vector<sample_gap> ended;
    const nvme_io::recorded_gaps state = nvme_io::take_recorded_gaps(id, ended);
    if (state == nvme_io::recorded_gaps::pending) {
        reply.state = protocol::file_gaps_reply::kPending;
        return reply_writer().put_layout(reply).length();
    }
    if (state == nvme_io::recorded_gaps::ended) {
        // A recording has ended since the file's record was written: its list
        // goes to the record (answered from here when the disk refuses it).
        settle_recording(id, ended);
        reply.state = protocol::file_gaps_reply::kKnown;
        for (const sample_gap& g : ended) {
            // The total counts every gap even when the list is full. With room for one gap, counts
            // of 5 and 7 give a total of 12 and one entry.
            reply.total += g.count;
            if (reply.gaps.size() < protocol::file_gaps_reply::kMaxGaps)
                reply.gaps.push_back({g.first, g.count});
        }
        return reply_writer().put_layout(reply).length();
    }
    // Tells a file known to have no gaps, which has an empty list, from one whose gaps were never
    // recorded.
    reply.state = f->gaps_known ? protocol::file_gaps_reply::kKnown : protocol::file_gaps_reply::kNone;
    // Marked running with no recording of it under way: cut before its end.
    reply.incomplete = f->recording_running;
    // Only a recording that was cut short reports how far it got, taken from the last progress
    // written, so up to a step of later data may be missing from the figure.
    reply.recorded = f->recording_running ? samples_in(*f, f->recorded_blocks) : 0;
    for (const sample_gap& g : f->gaps) {
        reply.total += g.count;
        if (reply.gaps.size() < protocol::file_gaps_reply::kMaxGaps)
            reply.gaps.push_back({g.first, g.count});
    }
    return reply_writer().put_layout(reply).length();
}

int DoFileRead(payload_t p)
{
    const std::uint64_t B = disk_block_size();
    payload_reader in(p);
    const auto request = protocol::file_read_request::decode(in);
    // The reply must stay below 64 KiB: with 4096-byte blocks, 15 blocks (61440 bytes) pass and 16
    // (65536) are refused.
    if (p.size() != protocol::file_read_request::kSize || request.count * B >= 65536)
        return fail("FILE_READ : Incorrect payload length");
    reply_writer out;
    const auto bytes = static_cast<std::size_t>(request.count * B);
    // The blocks are read straight into the space reserved in the reply, without a buffer between.
    // On failure the unfinished reply is dropped and only the return value counts.
    if (fs_result r = read_file_blocks(fs(), request.id, request.first, {out.reserve(bytes), bytes});
        r != fs_result::ok)
        return r == fs_result::no_file ? -1 : fail("FILE_READ", r);
    return out.length();
}

int DoFileWrite(payload_t p)
{
    const std::uint64_t B = disk_block_size();
    // The minimum is tested first because the unsigned subtraction would wrap for a shorter
    // payload. The data must be whole blocks; a header with no data also passes.
    if (p.size() < protocol::file_write_header::kSize || (p.size() - protocol::file_write_header::kSize) % B != 0)
        return fail("FILE_WRITE : Incorrect payload length");
    payload_reader in(p);
    const auto header = protocol::file_write_header::decode(in);
    const fs_result r = write_file_blocks(fs(), header.id, header.first, in.rest());
    return r == fs_result::ok ? 0 : r == fs_result::no_file ? -1 : fail("FILE_WRITE", r);
}

int DoFileReadAsync(payload_t p)
{
    if (p.size() != protocol::file_read_request::kSize)
        return fail("FILE_READ_ASYNC : Incorrect payload");
    payload_reader in(p);
    const auto request = protocol::file_read_request::decode(in);
    // Success means only that the stream was accepted. Any refusal becomes a plain -1 with no text
    // queued from here.
    return stream_file(fs(), request.id, request.first, request.count) == fs_result::ok ? 0 : -1;
}

int DoFileFir(payload_t p)
{
    if (p.size() != protocol::file_request::kSize)
        return fail("FILE_FIR : Incorrect payload length");
    payload_reader in(p);
    const file* f = fs().get_file(protocol::file_request::decode(in).id);
    if (f == nullptr)
        return -1;
    reply_writer out;
    // The attenuation comes from stored metadata, so it is masked to the receive bits; DoGetFir
    // instead refuses a value above 63 sent by the host.
    CalCorrectionRecord(f->meta.monitor_in == 0, f->meta.atten & fpga::kAttenRxMask,
                        out.reserve(kCorrectionRecordSize));
    return out.length();
}

int DoGetFir(payload_t p)
{
    payload_reader in(p);
    const auto setting = protocol::receive_setting::decode(in);
    // Both fields come from the request, so a correction can be fetched for any valid setting
    // without a file.
    if (p.size() != protocol::receive_setting::kSize || setting.atten > 63)
        return fail("GET_FIR : Incorrect arguments");
    reply_writer out;
    CalCorrectionRecord(setting.monitor_in == 0, setting.atten, out.reserve(kCorrectionRecordSize));
    return out.length();
}
