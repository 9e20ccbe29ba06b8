// The transfer engine as the dispatch fuzz target sees it: the blocking
// reads and writes of the file system's in-memory disk (dispatch_disk.cpp),
// and the rest of nvme_io as a
// stand-in that takes every transfer and moves no samples. Recordings,
// playbacks and streamed reads are the engine's own fuzzing ground; here
// the commands that start them are fuzzed, not what the NVMe thread does.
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
bool start_tx(const file&, std::uint32_t, std::uint64_t, std::uint64_t count) { return count != 0; }

void cancel_rx() { rx_cancel = true; }
void cancel_tx() { tx_cancel = true; }
void read_file_async_cancel() { rfa_cancel = true; }

void write_file(extents_view extents, dma::allocation buffer, bool flush, std::uint64_t offset, std::uint64_t length)
{
    // Carried out at once; the buffer goes back to the pool here.
    write_file_blocking(extents, buffer, flush, offset, length);
}

// The download ends at once, as one that could not start.
std::weak_ptr<const void> read_file_async(extents_view, std::uint64_t, std::uint64_t) { return {}; }

} // namespace nvme_io
