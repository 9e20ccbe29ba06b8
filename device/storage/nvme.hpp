#pragma once
// The NVMe disk: bring-up through the NVMe kit, four I/O queue pairs, and the
// program's own submission and completion paths.
//
// Threads: nvme::init runs before the NVMe thread exists; after that only the
// NVMe thread calls rw_blocks, flush, consume_completions and shutdown. The
// counters (submitted, completed, outstanding, completed_to) may be read
// from any thread.
#include <atomic>
#include <cstdint>

#include "libnvm/nvm.hpp"
#include "storage/dma.hpp"

namespace nvme {

// One submission queue and its completion queue, issuing one opcode.
struct alignas(64) queue_pair {
    nvm_aq_ref* admin = nullptr; // used to delete the queues
    dma::allocation sq_memory;   // one page
    dma::allocation cq_memory;   // one page
    dma::allocation prp_memory;  // one page of PRP list per submission slot
    std::uint32_t max_pages = 0; // data pages one command may carry
    std::atomic<std::uint32_t> submitted{0};
    std::atomic<std::uint32_t> completed{0};
    nvm_queue sq;
    nvm_queue cq;
    std::uint8_t opcode = 0; // 01h Write or 02h Read
    // Commands of this pair that completed with an error status, and the
    // completion count just after each of the newest of them (in a ring of
    // kFailuresKept; NVMe thread only).
    std::atomic<std::uint32_t> failed{0};
    static constexpr std::uint32_t kFailuresKept = 16;
    std::uint32_t failed_at[kFailuresKept] = {};
    // Both queues exist on the controller and the PRP lists are allocated. A
    // pair that is not usable queues nothing.
    bool usable = false;
};

// Full bring-up: PCI enable and bus mastering, BAR 0, controller handle, the
// DMA pool, admin queue, identify, queue count, the four pairs. 0 on success;
// otherwise the error number (sysfs steps), -1000 (register window), -1001
// (controller handle) or the kit's status. A queue pair that could not be
// created makes init return the kit's status for it (the other pairs are
// still created). A second call replaces everything the first made.
int init();

// Flush on every pair, wait up to 1 s for outstanding commands, delete the
// queues, release the admin queue, shut the controller down (CC.SHN, wait for
// CSTS.SHST), unmap the registers, destroy the DMA pool.
void shutdown();

// Queues Read or Write commands (the pair's opcode) for `count` blocks from
// block `first`, data at bus address `bus`. Stops early when the submission
// queue is full. Rings the doorbell once, if anything was queued, unless
// `ring` is false: a caller queueing several runs rings once, after the last
// (ring_submission). Returns the blocks queued.
std::uint32_t rw_blocks(queue_pair& pair, std::uint32_t bus, std::uint64_t first, std::uint32_t count,
                        bool ring = true);

// Tells the disk of the commands queued since the last doorbell, if any.
void ring_submission(queue_pair& pair);

// Queues one Flush; false when the submission queue is full.
bool flush(queue_pair& pair);

// Consumes every completion entry that is ready, then tells the disk once.
// An error status is logged with the kit's text, queued on the error queue
// as "<transfer> : <text>" (Recording, Playback, Disk read, Disk write),
// counted (failed_commands, the pair's `failed`), and otherwise counted like
// a success: the transfer that queued it decides what a failure means.
void consume_completions(queue_pair& pair);

// Whether a command completed as number (after, upto] of the pair (wrap
// safe) had an error status. Commands complete in the order they were
// queued, so a transfer asks about the commands it queued between two
// snapshots of `submitted`. When more failures came since than the pair
// keeps, the answer is yes. NVMe thread only.
bool failed_within(const queue_pair& pair, std::uint32_t after, std::uint32_t upto);
// Commands of any pair that completed with an error status since start-up.
// Any thread.
std::uint64_t failed_commands();

// Wrap-safe counter arithmetic (u32, wraps at 2^32).
constexpr std::uint32_t outstanding_of(std::uint32_t submitted, std::uint32_t completed)
{
    return submitted - completed;
}
constexpr bool completed_up_to(std::uint32_t completed, std::uint32_t n)
{
    return static_cast<std::int32_t>(completed - n) >= 0;
}

std::uint32_t outstanding(const queue_pair& pair);
std::uint32_t submitted(const queue_pair& pair);
std::uint32_t completed(const queue_pair& pair);
// completed - n >= 0 as a signed 32-bit difference.
bool completed_to(const queue_pair& pair, std::uint32_t n);

// The pairs (queue numbers 1-4). Before init, or after a failed init, these
// are an unusable pair that queues nothing.
queue_pair& rx_queue();
queue_pair& tx_queue();
queue_pair& host_read_queue();
queue_pair& host_write_queue();

std::uint32_t block_size();
std::uint64_t total_blocks();
// The controller memory page size P and the largest transfer of one command.
std::uint32_t page_size();
std::uint32_t max_transfer_size();
std::uint32_t namespace_id();
// The controller's worst-case time to answer (CAP.TO) in milliseconds, as
// its admin commands are waited for; 2 s before init or without a controller.
std::uint32_t timeout_ms();

} // namespace nvme
