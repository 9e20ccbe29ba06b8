#pragma once
// An in-memory disk for file-system tests, as a block_device
// (storage/block_device.hpp) that can lose power.
//
// A write is split into write commands the way the driver splits it: in
// pieces of at most the maximum transfer size. Power can be cut after the
// k-th write command: that command is stored (whole, or only a prefix of its
// blocks when torn), no later write or read reaches the disk, and every call
// from then on fails as a timed-out wait would.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/block_device.hpp"

namespace fs_fake {

// The disk, to mount (init_filesystem(fs_fake::device())).
block_device& device();

// Wipes the disk, powers it on, clears faults and counters.
void reset(std::uint32_t block_size, std::uint64_t total_blocks);
void set_max_transfer(std::uint32_t bytes); // default 128 KiB

// Power goes after the k-th write command from now (k >= 1). With a torn
// prefix that command stores only its first `torn_blocks` blocks (clamped to
// its length).
void cut_power_after(std::uint64_t k, std::optional<std::uint64_t> torn_blocks = std::nullopt);
// Power back on with what the disk holds; faults cleared.
void power_on();
bool powered();

// Write commands and blocking calls since reset.
std::uint64_t write_commands();
std::uint64_t write_calls();
std::uint64_t read_calls();
// Runs of blocks read since reset (a call reads one or more).
std::uint64_t read_runs();
// From now until the next reset, the runs of blocks every write call names,
// in order (what record_written_runs() last started recording).
void record_written_runs();
std::vector<file_segment> written_runs();

// The k-th blocking write from now (k >= 1) times out. Not landing: it had
// not started, nothing is stored and the buffer stays with the caller.
// Landing: the wait ended while it was under way; it is stored all the same
// and the buffer is taken, as the engine takes it.
void stall_write(std::uint64_t k, bool landing);

// What the file system queued for the host (QueError), oldest first.
std::vector<std::string> queued_errors();

// Reads of any block in [first, end) fail (as a timeout would).
void fail_reads(std::uint64_t first, std::uint64_t end);
void clear_read_failures();

// Direct access to the disk, bypassing faults.
std::vector<std::uint8_t> peek(std::uint64_t block, std::uint64_t count);
void poke(std::uint64_t block, const std::vector<std::uint8_t>& bytes); // whole blocks

// The disk's contents (blocks never written read as zeros).
using image = std::map<std::uint64_t, std::vector<std::uint8_t>>;
image snapshot();
void restore(const image& disk);

// The disk's buffers: a DMA pool (dma_alloc) of `bytes` over ordinary
// memory, replacing any earlier one.
void make_pool(std::uint32_t bytes);
void drop_pool();

} // namespace fs_fake
