// The storage commands' work on files: the file system for the records, the
// transfer engine for the blocks and for which files a transfer uses.
#include "storage/file_transfers.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/hw/fpga.hpp"
#include "storage/dma.hpp"
#include "storage/file.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace {

// DMA memory the host's queued writes may hold before the next one waits,
// and for how long it waits before trying the pool all the same.
constexpr std::uint64_t kWriteBacklog = 32 << 20;
constexpr std::chrono::milliseconds kWriteBacklogWait{1000};
// How long a block read first waits for the host's queued writes to land.
// The engine holds the read until the writes queued before it are on the
// disk, so that it returns what the host wrote; its own wait of 500 ms
// starts only after this one, so that a host may confirm its last write
// with a read even while the disk is working off a backlog.
constexpr std::chrono::milliseconds kWritesLandWait{2000};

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

fs_result record_file(filesystem& fs, std::uint64_t id, receive_setting setting)
{
    const file* f = fs.get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    metadata m = f->meta;
    const std::uint64_t L = file_length(f->segments());
    // A recording whose port and attenuation did not reach the disk would
    // be played back with the wrong correction: not started then.
    fs_result stamped = fs_result::ok;
    if (m.nsamples == 0) {
        m.nsamples = 2 * L * nvme::block_size() / 3;
        m.atten = setting.atten;
        m.monitor_in = setting.monitor_in;
        stamped = fs.set_metadata(id, m);
    } else if (m.atten != setting.atten || m.monitor_in != setting.monitor_in) {
        m.atten = setting.atten;
        m.monitor_in = setting.monitor_in;
        stamped = fs.set_metadata(id, m);
    }
    if (stamped == fs_result::ok && f->gaps_known)
        stamped = fs.set_gaps(id, false, {}); // the last recording's list no longer holds
    if (stamped != fs_result::ok)
        return stamped;
    f = fs.get_file(id);
    if (!nvme_io::start_rx(*f, 0, L))
        return fs_result::no_dma_memory;
    return fs_result::ok;
}

fs_result play_file(filesystem& fs, std::uint64_t id, std::uint64_t start, std::uint64_t count)
{
    const file* f = fs.get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    fmt::print("TX start: {}\n", f->meta.format);
    std::fflush(stdout);
    // A playback the engine refuses queues nothing and holds nothing.
    nvme_io::start_tx(*f, tx_control_for_format(f->meta.format), start, count);
    return fs_result::ok;
}

fs_result read_file_blocks(filesystem& fs, std::uint64_t id, std::uint64_t first, std::span<std::uint8_t> out)
{
    const file* f = fs.get_file(id);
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
    nvme_io::wait_for_background_writes(0, kWritesLandWait);
    if (!nvme_io::read_file(f->extents, buffer, first, out.size() / nvme::block_size()))
        return fs_result::timed_out;
    std::memcpy(out.data(), buffer.virt, out.size());
    return fs_result::ok;
}

fs_result write_file_blocks(filesystem& fs, std::uint64_t id, std::uint64_t first, std::span<const std::uint8_t> data)
{
    const file* f = fs.get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    if (data.empty())
        return fs_result::ok;
    // A disk that is behind holds the host's next write (its reply waits),
    // rather than the writes queueing until the pool runs dry and failing.
    nvme_io::wait_for_background_writes(kWriteBacklog, kWriteBacklogWait);
    dma::allocation buffer = dma_buffer(data.size());
    if (!buffer)
        return fs_result::no_dma_memory;
    std::memcpy(buffer.virt, data.data(), data.size());
    nvme_io::write_file(f->extents, std::move(buffer), false, first, data.size() / nvme::block_size());
    return fs_result::ok;
}

fs_result stream_file(filesystem& fs, std::uint64_t id, std::uint64_t offset, std::uint64_t length)
{
    const file* f = fs.get_file(id);
    if (f == nullptr)
        return fs_result::no_file;
    nvme_io::read_file_async(f->extents, offset, length);
    return fs_result::ok;
}

bool file_in_use(filesystem& fs, std::uint64_t id)
{
    const file* f = fs.get_file(id);
    return f != nullptr && nvme_io::in_use(*f);
}

fs_result delete_unused_file(filesystem& fs, std::uint64_t id)
{
    if (file_in_use(fs, id))
        return fs_result::in_use;
    return fs.delete_file(id);
}

fs_result truncate_unused_file(filesystem& fs, std::uint64_t id, std::uint64_t start, std::uint64_t length)
{
    if (file_in_use(fs, id))
        return fs_result::in_use;
    return fs.truncate_file(id, start, length);
}

disk_info get_disk_info(filesystem& fs) { return {nvme::total_blocks(), fs.free_blocks(), nvme::block_size()}; }

std::uint32_t disk_block_size() { return nvme::block_size(); }
