#pragma once
// The transfer engine between FPGA rings, memory and disk.
//
// One real-time thread (the NVMe thread) owns every transfer. Other threads
// describe work and push it; the calls below return at once or wait a bounded
// time for a blocking transfer (blocking_wait unless the caller asks longer).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

#include "common/hw/fpga.hpp"
#include "storage/block_device.hpp"
#include "storage/dma.hpp"
#include "storage/file.hpp"

namespace nvme_io {

// Progress of the running transfers, in disk blocks. A pair is all zero when
// nothing of that kind runs.
struct status {
    std::uint64_t rx_done = 0;
    std::uint64_t rx_total = 0;
    std::uint64_t tx_done = 0;
    std::uint64_t tx_total = 0;
};

// Every transfer holds the extent list it reads or writes (file.hpp's
// extent_list), so the list and its blocks stay valid until it ends, whatever
// happens to the file meanwhile.

// Length meaning "up to the end of the extents".
inline constexpr std::uint64_t to_end = std::numeric_limits<std::uint64_t>::max();
// Sample count meaning "play in a loop until cancelled".
inline constexpr std::uint64_t loop_forever = std::numeric_limits<std::uint64_t>::max();

// Fixed bus addresses of the FPGA sample rings. A ring holds a whole number
// of three-block groups (two 12-bit samples take three bytes).
inline constexpr std::uint32_t fpga_rx_start_addr = fpga::kRxRingStart;
inline constexpr std::uint32_t fpga_rx_length = fpga::kRxRingLength;
inline constexpr std::uint32_t fpga_tx_start_addr = fpga::kTxRingStart;
inline constexpr std::uint32_t fpga_tx_length = fpga::kTxRingLength;

// The transmit ring a playback uses: as many whole three-block groups of
// `block_size` as fit in fpga_tx_length (all of it at 512-byte blocks), so
// that no disk block spans the ring's end. TX_END is set to its end.
std::uint32_t tx_ring_length(std::uint32_t block_size);

// Which list of the NVMe thread a transfer joins.
enum QUEUE_T : int { QUEUE_RX = 0, QUEUE_TX = 1, QUEUE_HOST = 2 };

// Cancel requests, cleared by the next start of their kind.
extern std::atomic<bool> rx_cancel;
extern std::atomic<bool> tx_cancel;
extern std::atomic<bool> rfa_cancel;

extern std::mutex stat_lock;

// The FPGA rings as this process sees them (mapped by init; null before or
// when the mapping failed). Data moves between rings and disk by bus address;
// these views are for checks and snapshots.
extern void* rx_ring;
extern void* tx_ring;

// nvme::init, then the NVMe thread. Returns nvme::init's error without
// starting the thread.
int init();
// Stops and joins the NVMe thread; transfers still running are dropped.
void shutdown();
// The disk through the engine, for the file system (block_device.hpp).
block_device& disk();
status get_status();

// Recording of `length` blocks from block `offset` of the file, starting at
// the three-block group of the receive ring that the FPGA is writing now.
// Ends with data message 0xA2. At any block size: a disk block that spans
// the ring's end (the ring is not a whole number of 4096-byte blocks) is
// copied from the ring's tail and head into a small buffer and written from
// there. False, with nothing queued, when that buffer cannot be had (no DMA
// memory).
bool start_rx(const file& f, std::uint64_t offset, std::uint64_t length);

// The most gaps a recording lists one by one; past them its last gap grows
// to cover every later loss (it then covers good samples too).
inline constexpr std::size_t kMaxRecordedGaps = 64;

// The gaps of the last recording of file `id` started since the program
// started, once it has ended and its last writes have landed (until then
// pending; the end notice comes before them), handed over once: the next
// call returns none until another recording of the file is started. Any
// thread.
enum class recorded_gaps { none, pending, ended };
recorded_gaps take_recorded_gaps(std::uint64_t id, std::vector<sample_gap>& gaps);
// The recordings whose gaps have not been taken yet: the file, whether the
// recording has ended (its gaps can be taken), and the blocks of the file
// from its start known to be on disk (a lower bound). Any thread.
struct recording_progress {
    std::uint64_t id = 0;
    bool ended = false;
    std::uint64_t blocks = 0;
};
std::vector<recording_progress> recordings_in_progress();
// Playback of `count` samples from sample `start` (count loop_forever: loop
// until cancelled). `ctrl` is the TX_CTRL format value of the file. False,
// with nothing queued, when start is past the end or count is 0. Ends with
// data message 0xA1. The FPGA is started once the transmit ring holds all it
// can take (the whole job, or a ring less 64 KiB) and those reads have
// landed; from then on the ring is refilled only where the FPGA has played.
bool start_tx(const file& f, std::uint32_t ctrl, std::uint64_t start, std::uint64_t count);
// Where playback from sample `start` begins: the file block the FPGA starts
// reading at and TX_OFFSET, the samples it skips there. 12-bit formats (ctrl
// bit 5 clear) begin at a three-block group, which holds 2 x block_size
// samples. 16-bit formats (real, or complex with I and Q each counted as a
// sample) begin at the block holding the start sample, which lies
// start mod (block_size / 2) samples into it.
struct tx_start_point {
    std::uint64_t block = 0;
    std::uint32_t offset = 0;
};
tx_start_point tx_start(std::uint32_t ctrl, std::uint64_t start, std::uint32_t block_size);

// Whether the disk has stopped answering: commands were outstanding and
// none completed for the controller's timeout (CAP.TO). Set by the NVMe
// thread, which then ends a running recording (with its notice) and queues
// "NVMe : The disk stopped answering ..." on the error queue; from then on
// blocking reads and writes fail at once instead of waiting for a disk that
// will not answer. Cleared by init, and when a completion comes after all.
bool disk_failed();

void cancel_rx();
void cancel_tx();
void read_file_async_cancel();

// Has the NVMe thread look at its transfers now: something one of them
// waits for has happened on another thread (the host became happy again).
void wake();

// Whether a recording, a playback or a streamed download of the file has
// been started and has not ended: its extents must not change under it.
// Exact from the start call on, on any thread.
bool in_use(const file& f);

// How long a blocking transfer waits unless its caller says otherwise.
inline constexpr std::chrono::milliseconds blocking_wait{500};

// Reads `length` blocks from block `offset` into `buffer`, waiting at most
// `wait`. True when every block was read in time. On false:
// - `buffer` still set: the transfer had not started when the wait ended; it
//   is dropped and never touches the disk or the buffer. Or the disk failed
//   one of its commands (queued on the error queue): it has ended, and the
//   blocks of a failed read are not in the buffer;
// - `buffer` empty: it had started and still runs to its end; the engine has
//   taken over the buffer so that late data cannot land in reused memory.
bool read_file(extent_list extents, dma::allocation& buffer, std::uint64_t offset, std::uint64_t length,
               std::chrono::milliseconds wait = blocking_wait);
// Queues a write of `length` blocks from `buffer`, which the transfer owns and
// returns to the pool when it ends. Returns at once.
void write_file(extent_list extents, dma::allocation buffer, bool flush, std::uint64_t offset, std::uint64_t length);
// Waits at most `wait` until the background writes still running hold at
// most `bytes` of DMA memory; false when they hold more after the wait.
// FILE_WRITE waits so before it takes a buffer: while the disk is behind, a
// host's writes then wait for it instead of failing once the pool runs dry.
bool wait_for_background_writes(std::uint64_t bytes, std::chrono::milliseconds wait);
// As write_file, but waits at most 500 ms and leaves the buffer with the
// caller. On false, as for read_file: a `buffer` still set means nothing was
// or will be written, or the disk failed a command of it (its blocks may then
// hold any part of the write, and nothing more will reach them); an empty
// one that the write may still land.
bool write_file_blocking(extent_list extents, dma::allocation& buffer, bool flush, std::uint64_t offset,
                         std::uint64_t length);
// Streams `length` blocks from block `offset` to the host in 256 KiB data
// messages 0x10 ... 0x11 (0x12 when cancelled). Returns at once, with a
// pointer that expires when the download has ended (at once when it could
// not start). Up to stream_chunks chunks are read ahead of what the data
// channel has sent, straight into the memory their messages go out from;
// past the blocks read, the last chunk is zeros. While it waits (for the
// disk, the data channel or an unhappy host) the transfers queued after it
// go on; downloads run one after the other.
inline constexpr std::uint32_t stream_chunk_bytes = 0x40000;
inline constexpr std::uint32_t stream_chunks = 8;
std::weak_ptr<const void> read_file_async(extent_list extents, std::uint64_t offset, std::uint64_t length);

} // namespace nvme_io
