// The transfer engine as the dispatch fuzz target sees it: block reads and
// writes of files on the file system's in-memory disk (dispatch_disk.cpp),
// and the rest of nvme_io as a stand-in that takes every transfer and moves
// no samples. Recordings,
// playbacks and streamed reads are the engine's own fuzzing ground; here
// the commands that start them are fuzzed, not what the NVMe thread does.
#include <algorithm>
#include <cstring>

#include "../device/storage/tests/fs_fake_disk.hpp"
#include "storage/nvme_io.hpp"

namespace nvme_io {

std::atomic<bool> rx_cancel{false};
std::atomic<bool> tx_cancel{false};
std::atomic<bool> rfa_cancel{false};
std::mutex stat_lock;
void* rx_ring = nullptr;
void* tx_ring = nullptr;

int init() { return 0; }
void shutdown() {}
status get_status() { return {}; }

bool start_rx(const file&, std::uint64_t, std::uint64_t) { return true; }
recorded_gaps take_recorded_gaps(std::uint64_t, std::vector<sample_gap>&) { return recorded_gaps::none; }
std::vector<recording_progress> recordings_in_progress() { return {}; }
bool start_tx(const file&, std::uint32_t, std::uint64_t, std::uint64_t count) { return count != 0; }

void cancel_rx() { rx_cancel = true; }
void cancel_tx() { tx_cancel = true; }
void read_file_async_cancel() { rfa_cancel = true; }
void wake() {}

namespace {

// Blocks [offset, offset + length) of the file, run by run, through the
// in-memory disk; false as soon as one does not complete.
bool each_run(const extent_list& extents, dma::allocation& buffer, std::uint64_t offset, std::uint64_t length,
              bool write)
{
    block_device& disk = fs_fake::device();
    const std::uint64_t B = disk.block_size();
    if (!extents || extents->empty() || !buffer)
        return !!buffer;
    std::uint64_t done = 0;
    while (done < length) {
        const file_position p = seek(*extents, offset + done);
        if (p.position != offset + done)
            break; // past the file's end
        const file_segment& e = (*extents)[p.segment_index];
        const std::uint64_t n = std::min(length - done, e.end - p.block);
        dma::allocation piece = disk.buffer(n * B);
        if (!piece)
            return false;
        auto* at = buffer.as<std::uint8_t>() + done * B;
        if (write)
            std::memcpy(piece.virt, at, n * B);
        const auto io = write ? disk.write({p.block, p.block + n}, piece) : disk.read({p.block, p.block + n}, piece);
        if (io != block_device::io::done)
            return false;
        if (!write)
            std::memcpy(at, piece.virt, n * B);
        done += n;
    }
    return true;
}

} // namespace

bool in_use(const file&) { return false; }

bool read_file(extent_list extents, dma::allocation& buffer, std::uint64_t offset, std::uint64_t length,
               std::chrono::milliseconds)
{
    return each_run(extents, buffer, offset, length, false);
}

bool write_file_blocking(extent_list extents, dma::allocation& buffer, bool, std::uint64_t offset, std::uint64_t length)
{
    return each_run(extents, buffer, offset, length, true);
}

void write_file(extent_list extents, dma::allocation buffer, bool flush, std::uint64_t offset, std::uint64_t length)
{
    // Carried out at once; the buffer goes back to the pool here.
    write_file_blocking(std::move(extents), buffer, flush, offset, length);
}

// Writes are carried out at once: nothing waits.
bool wait_for_background_writes(std::uint64_t, std::chrono::milliseconds) { return true; }

// The download ends at once, as one that could not start.
std::weak_ptr<const void> read_file_async(extent_list, std::uint64_t, std::uint64_t) { return {}; }

} // namespace nvme_io
