// The storage commands' work on files: the file system for the records, the
// transfer engine for the blocks, and which files a transfer still uses.
#include "storage/file_transfers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "hw/fpga.hpp"
#include "storage/dma.hpp"
#include "storage/file.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace {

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

dma::allocation dma_buffer(std::size_t bytes)
{
    return dma_alloc ? dma_alloc->allocate(static_cast<std::uint32_t>(bytes)) : dma::allocation{};
}

} // namespace

std::uint32_t tx_control_for_format(std::uint16_t format)
{
    switch (format) {
    case REAL_12: return fpga::kTxFormatValid;
    case REAL_16: return fpga::kTxFormatValid | fpga::kTxFormat16Bit;
    case REAL_12_RAW: return fpga::kTxFormatValid | fpga::kTxFormatRaw;
    case CPLX_16: return fpga::kTxFormatValid | fpga::kTxFormatComplex | fpga::kTxFormat16Bit;
    default: return 0;
    }
}

fs_result record_file(std::uint64_t id, receive_setting setting)
{
    const file* f = get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    metadata m = f->meta;
    const std::uint64_t L = file_length(f->segments);
    // A recording whose port and attenuation did not reach the disk would
    // be played back with the wrong correction: not started then.
    fs_result stamped = fs_result::ok;
    if (m.nsamples == 0) {
        m.nsamples = 2 * L * nvme::block_size() / 3;
        m.atten = setting.atten;
        m.monitor_in = setting.monitor_in;
        stamped = set_metadata(id, m);
    } else if (m.atten != setting.atten || m.monitor_in != setting.monitor_in) {
        m.atten = setting.atten;
        m.monitor_in = setting.monitor_in;
        stamped = set_metadata(id, m);
    }
    if (stamped != fs_result::ok)
        return stamped;
    f = get_file(id);
    recording.start(id);
    nvme_io::start_rx(*f, 0, L);
    return fs_result::ok;
}

fs_result play_file(std::uint64_t id, std::uint64_t start, std::uint64_t count)
{
    const file* f = get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    fmt::print("TX start: {}\n", f->meta.format);
    std::fflush(stdout);
    // A playback the engine refuses queues nothing and holds nothing.
    if (nvme_io::start_tx(*f, tx_control_for_format(f->meta.format), start, count))
        playback.start(id);
    return fs_result::ok;
}

fs_result read_file_blocks(std::uint64_t id, std::uint64_t first, std::span<std::uint8_t> out)
{
    const file* f = get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    if (out.empty())
        return fs_result::ok;
    dma::allocation buffer = dma_buffer(out.size());
    if (!buffer)
        return fs_result::no_dma_memory;
    // Blocks past the end of the file are not read: they reply as zeros,
    // not as whatever the buffer held before.
    std::memset(buffer.virt, 0, out.size());
    if (!nvme_io::read_file(f->segments, buffer, first, out.size() / nvme::block_size()))
        return fs_result::timed_out;
    std::memcpy(out.data(), buffer.virt, out.size());
    return fs_result::ok;
}

fs_result write_file_blocks(std::uint64_t id, std::uint64_t first, std::span<const std::uint8_t> data)
{
    const file* f = get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    if (data.empty())
        return fs_result::ok;
    dma::allocation buffer = dma_buffer(data.size());
    if (!buffer)
        return fs_result::no_dma_memory;
    std::memcpy(buffer.virt, data.data(), data.size());
    nvme_io::write_file(f->segments, std::move(buffer), false, first, data.size() / nvme::block_size());
    return fs_result::ok;
}

fs_result stream_file(std::uint64_t id, std::uint64_t offset, std::uint64_t length)
{
    const file* f = get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    auto running = nvme_io::read_file_async(f->segments, offset, length);
    streaming(id);   // drops the ones that have ended
    streams.push_back({id, std::move(running)});
    return fs_result::ok;
}

bool file_in_use(std::uint64_t id)
{
    nvme_io::status s = nvme_io::get_status();
    return recording.holds(id, s.rx_total) || playback.holds(id, s.tx_total) || streaming(id);
}

fs_result delete_unused_file(std::uint64_t id)
{
    if (file_in_use(id))
        return fs_result::in_use;
    return delete_file(id);
}

fs_result truncate_unused_file(std::uint64_t id, std::uint64_t start, std::uint64_t length)
{
    if (file_in_use(id))
        return fs_result::in_use;
    return truncate_file(id, start, length);
}

disk_info get_disk_info() { return {nvme::total_blocks(), free_blocks(), nvme::block_size()}; }

std::uint32_t disk_block_size() { return nvme::block_size(); }
