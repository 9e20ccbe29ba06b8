// Storage and streaming commands: validate, translate, call the file system
// or queue a transfer; long transfers report later on the data channel.
#include "protocol/storage_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/control.hpp"
#include "rf/rf.hpp"
#include "runtime/msgque.hpp"
#include "runtime/regs.hpp"
#include "storage/dma.hpp"
#include "storage/file.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace {

constexpr std::uint32_t kMaxListIds = 8000;
constexpr std::uint32_t kControlMonitorOff = 1u << 22;   // CONTROL bit 22 set: Tx/Rx port

template <typename T> T get(payload_t p, std::size_t offset)
{
    T v;
    std::memcpy(&v, p.data() + offset, sizeof v);
    return v;
}

template <typename T> void put(std::size_t offset, T v) { std::memcpy(tx_buffer + 4 + offset, &v, sizeof v); }

int fail(const char* text)
{
    QueError(text, 0, 1);
    return -1;
}

// A file-system operation that did not reach the disk: "ROUTINE : why".
int fail(const char* routine, fs_result why)
{
    const std::string text = fmt::format("{} : {}", routine, fs_result_text(why));
    return fail(text.c_str());
}

std::uint64_t length_of(const file& f) { return f.segments.empty() ? 0 : seek(f.segments, ~0ull).position; }

std::string_view name_bytes(payload_t p, std::size_t offset)
{
    std::size_t n = std::min(p.size() - offset, kMaxNameBytes);
    return {reinterpret_cast<const char*>(p.data() + offset), n};
}

// The files that a running recording or playback reads in place: their
// extent lists must stay as they are until the transfer ends. A transfer is
// running while the engine's status shows it; until the NVMe thread has
// taken it up (its first pass, normally within a fraction of a millisecond)
// the status is still zero, so a just-started one counts as running for a
// grace period.
struct started_transfer {
    std::optional<std::uint64_t> id;
    std::chrono::steady_clock::time_point when;
    bool seen = false;

    void start(std::uint64_t file_id)
    {
        id = file_id;
        when = std::chrono::steady_clock::now();
        seen = false;
    }
    bool holds(std::uint64_t file_id, std::uint64_t total)
    {
        if (id != file_id)
            return false;
        if (total != 0) {
            seen = true;
            return true;
        }
        return !seen && std::chrono::steady_clock::now() - when < std::chrono::seconds(1);
    }
};
started_transfer recording;
started_transfer playback;

// Streamed downloads read their file's blocks until they have sent their
// last message; the engine's pointer expires then.
struct started_stream {
    std::uint64_t id;
    std::weak_ptr<const void> running;
};
std::vector<started_stream> streams;

bool streaming(std::uint64_t id)
{
    std::erase_if(streams, [](const started_stream& s) { return s.running.expired(); });
    return std::any_of(streams.begin(), streams.end(), [id](const started_stream& s) { return s.id == id; });
}

bool in_use(std::uint64_t id)
{
    nvme_io::status s = nvme_io::get_status();
    return recording.holds(id, s.rx_total) || playback.holds(id, s.tx_total) || streaming(id);
}

} // namespace

std::uint32_t tx_control_for_format(std::uint16_t format)
{
    switch (format) {
    case REAL_12: return 0x80;
    case REAL_16: return 0xA0;
    case REAL_12_RAW: return 0x180;
    case CPLX_16: return 0xE0;
    default: return 0;
    }
}

int DoRxStart(payload_t p)
{
    if (p.size() != 8)
        return fail("RX_START : Incorrect payload length");
    const std::uint64_t id = get<std::uint64_t>(p, 0);
    file* f = get_file(id);
    if (f == nullptr)
        return fail("RX_START : Invalid file");
    metadata m = f->meta;
    const std::uint64_t L = length_of(*f);
    std::uint8_t atten;
    std::uint8_t monitor_in;
    {
        std::lock_guard<std::mutex> hold(regs::regs_mutex);
        atten = static_cast<std::uint8_t>(regs::read(regs::ATTEN) & 0x3F);
        monitor_in = (regs::read(regs::CONTROL) & kControlMonitorOff) == 0 ? 1 : 0;
    }
    // A recording whose port and attenuation did not reach the disk would
    // be played back with the wrong correction: not started then.
    fs_result stamped = fs_result::ok;
    if (m.nsamples == 0) {
        m.nsamples = 2 * L * nvme::block_size() / 3;
        m.atten = atten;
        m.monitor_in = monitor_in;
        stamped = set_metadata(id, m);
    } else if (m.atten != atten || m.monitor_in != monitor_in) {
        m.atten = atten;
        m.monitor_in = monitor_in;
        stamped = set_metadata(id, m);
    }
    if (stamped != fs_result::ok)
        return fail("RX_START", stamped);
    f = get_file(id);
    recording.start(id);
    nvme_io::start_rx(*f, 0, L);
    return 0;
}

int DoTxStart(payload_t p)
{
    if (p.size() != 24)
        return fail("TX_START : Incorrect payload length");
    const std::uint64_t id = get<std::uint64_t>(p, 0);
    const file* f = get_file(id);
    if (f == nullptr)
        return fail("TX_START : Invalid file");
    fmt::print("TX start: {}\n", f->meta.format);
    std::fflush(stdout);
    // A playback the engine refuses queues nothing and holds nothing.
    if (nvme_io::start_tx(*f, tx_control_for_format(f->meta.format), get<std::uint64_t>(p, 8),
                          get<std::uint64_t>(p, 16)))
        playback.start(id);
    return 0;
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
    const std::uint32_t a = get<std::uint32_t>(p, 0);
    auto all = get_all_files();
    const auto total = static_cast<std::uint32_t>(all.size());
    const std::uint32_t n = a >= total ? 0 : std::min(total - a, kMaxListIds);
    put<std::uint32_t>(0, total);
    put<std::uint32_t>(4, n);
    for (std::uint32_t i = 0; i < n; ++i)
        put<std::uint64_t>(8 + 8 * i, all[a + i].id);
    return static_cast<int>(8 + 8 * n);
}

int DoFilesystemCreate(payload_t p)
{
    if (p.size() < 33)
        return fail("FILESYSTEM_CREATE : Incorrect payload length");
    const std::uint64_t size = get<std::uint64_t>(p, 0);
    const metadata m = load_metadata(p.data() + 8);
    // Id 0 is a real file's id: a refusal is a failure reply, never 0.
    fs_result why = fs_result::ok;
    const std::uint64_t id = create_file(name_bytes(p, 32), m, size, &why);
    if (why != fs_result::ok)
        return fail("FILESYSTEM_CREATE", why);
    put<std::uint64_t>(0, id);
    return 8;
}

int DoFilesystemDelete(payload_t p)
{
    if (p.size() != 8)
        return fail("FILESYSTEM_DELETE : Incorrect payload length");
    const std::uint64_t id = get<std::uint64_t>(p, 0);
    if (in_use(id))
        return fail("FILESYSTEM_DELETE : File in use");
    if (fs_result r = delete_file(id); r != fs_result::ok)
        return fail("FILESYSTEM_DELETE", r);
    return 0;
}

int DoFilesystemRename(payload_t p)
{
    if (p.size() < 9)
        return fail("FILESYSTEM_RENAME : Incorrect payload length");
    if (fs_result r = rename_file(get<std::uint64_t>(p, 0), name_bytes(p, 8)); r != fs_result::ok)
        return fail("FILESYSTEM_RENAME", r);
    return 0;
}

int DoFilesystemMetadata(payload_t p)
{
    if (p.size() < 32)
        return fail("FILESYSTEM_METADATA : Incorrect payload length");
    if (fs_result r = set_metadata(get<std::uint64_t>(p, 0), load_metadata(p.data() + 8)); r != fs_result::ok)
        return fail("FILESYSTEM_METADATA", r);
    return 0;
}

int DoFilesystemTruncate(payload_t p)
{
    if (p.size() != 24)
        return fail("FILESYSTEM_TRUNCATE : Incorrect payload length");
    const std::uint64_t id = get<std::uint64_t>(p, 0);
    if (in_use(id))
        return fail("FILESYSTEM_TRUNCATE : File in use");
    if (fs_result r = truncate_file(id, get<std::uint64_t>(p, 8), get<std::uint64_t>(p, 16)); r != fs_result::ok)
        return fail("FILESYSTEM_TRUNCATE", r);
    return 0;
}

int DoDiskInfo(payload_t p)
{
    if (!p.empty())
        return fail("DISK_INFO : Incorrect payload length");
    put<std::uint64_t>(0, nvme::total_blocks());
    put<std::uint64_t>(8, free_blocks());
    put<std::uint32_t>(16, nvme::block_size());
    return 20;
}

int DoFilesystemInfo(payload_t p)
{
    if (p.size() != 8)
        return fail("FILESYSTEM_LIST : Incorrect payload length");
    const file* f = get_file(get<std::uint64_t>(p, 0));
    if (f == nullptr)
        return -1;
    fmt::print("File: {} {}\n", f->name.size(), f->name);
    std::fflush(stdout);
    const std::uint64_t last = f->segments.empty() ? 0 : f->segments.back().length();
    const std::size_t L = std::min(f->name.size(), kMaxNameBytes);
    store_metadata(tx_buffer + 4, f->meta);
    put<std::uint64_t>(24, length_of(*f));
    put<std::uint32_t>(32, static_cast<std::uint32_t>(f->segments.size()));
    put<std::uint32_t>(36, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF)));
    put<std::uint32_t>(40, static_cast<std::uint32_t>(L));
    std::memcpy(tx_buffer + 4 + 44, f->name.data(), L);
    return static_cast<int>(44 + L);
}

int DoFileRead(payload_t p)
{
    const std::uint64_t B = nvme::block_size();
    if (p.size() != 20 || get<std::uint32_t>(p, 16) * B >= 65536)
        return fail("FILE_READ : Incorrect payload length");
    const file* f = get_file(get<std::uint64_t>(p, 0));
    if (f == nullptr)
        return -1;
    const std::uint64_t first = get<std::uint64_t>(p, 8);
    const std::uint32_t count = get<std::uint32_t>(p, 16);
    const auto bytes = static_cast<std::uint32_t>(count * B);
    if (bytes == 0)
        return 0;
    dma::allocation buffer = dma_alloc ? dma_alloc->allocate(bytes) : dma::allocation{};
    if (!buffer)
        return fail("FILE_READ : Out of DMA mem");
    // Blocks past the end of the file are not read: they reply as zeros,
    // not as whatever the buffer held before.
    std::memset(buffer.virt, 0, bytes);
    if (!nvme_io::read_file(f->segments, buffer, first, count))
        return fail("FILE_READ : Timed out");
    std::memcpy(tx_buffer + 4, buffer.virt, bytes);
    return static_cast<int>(bytes);
}

int DoFileWrite(payload_t p)
{
    const std::uint64_t B = nvme::block_size();
    if (p.size() <= 15 || (p.size() - 16) % B != 0)
        return fail("FILE_WRITE : Incorrect payload length");
    const file* f = get_file(get<std::uint64_t>(p, 0));
    if (f == nullptr)
        return -1;
    const std::uint64_t first = get<std::uint64_t>(p, 8);
    const std::uint64_t k = (p.size() - 16) / B;
    if (k == 0)
        return 0;
    dma::allocation buffer =
        dma_alloc ? dma_alloc->allocate(static_cast<std::uint32_t>(k * B)) : dma::allocation{};
    if (!buffer)
        return fail("FILE_WRITE : Out of DMA mem");
    std::memcpy(buffer.virt, p.data() + 16, k * B);
    nvme_io::write_file(f->segments, std::move(buffer), false, first, k);
    return 0;
}

int DoFileReadAsync(payload_t p)
{
    if (p.size() != 20)
        return fail("FILE_READ_ASYNC : Incorrect payload");
    const file* f = get_file(get<std::uint64_t>(p, 0));
    if (f == nullptr)
        return -1;
    const std::uint64_t id = f->id;
    auto running = nvme_io::read_file_async(f->segments, get<std::uint64_t>(p, 8), get<std::uint32_t>(p, 16));
    streaming(id);   // drops the ones that have ended
    streams.push_back({id, std::move(running)});
    return 0;
}

int DoFileFir(payload_t p)
{
    if (p.size() != 8)
        return fail("FILE_FIR : Incorrect payload length");
    const file* f = get_file(get<std::uint64_t>(p, 0));
    if (f == nullptr)
        return -1;
    CalCorrectionRecord(f->meta.monitor_in == 0, f->meta.atten & 0x3F, tx_buffer + 4);
    return static_cast<int>(kCorrectionRecordSize);
}

int DoGetFir(payload_t p)
{
    if (p.size() != 2 || p[1] > 63)
        return fail("GET_FIR : Incorrect arguments");
    CalCorrectionRecord(p[0] == 0, p[1], tx_buffer + 4);
    return static_cast<int>(kCorrectionRecordSize);
}
