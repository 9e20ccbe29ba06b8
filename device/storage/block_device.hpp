#pragma once
// The disk as the file system uses it: numbered blocks of one size, read and
// written whole, through buffers the device hands out. The file system gets
// one at mount (init_filesystem) and reaches the disk through nothing else.
// On the instrument it is the transfer engine's (nvme_io::disk()); the file
// system's tests give it an in-memory disk that can lose power.
//
// Contract. The caller
// - uses a device from one thread at a time;
// - transfers through buffers from buffer(), at least as long as the blocks
//   it names, and names only blocks inside [0, total_blocks()).
// The device
// - done: a read has every block in the buffer; a write has every block on
//   the medium, flushed: losing power afterwards loses none of it;
// - not_done: nothing was or will be read or written, and the buffer is still
//   the caller's;
// - may_land: the wait ended while the transfer was under way. It may still
//   complete: the device has taken the buffer (the caller's is empty) so that
//   late data cannot reach memory in other use, and the blocks of such a
//   write may change until the next mount;
// - once it has lost power, never answers done again until power comes back;
// - may leave any prefix of a write's blocks on the medium when power is lost
//   during it, in pieces of at most one command (torn writes).
#include <chrono>
#include <cstdint>
#include <span>

#include "storage/dma.hpp"
#include "storage/file.hpp"

class block_device {
public:
    enum class io {
        done,
        not_done,
        may_land,
    };

    virtual ~block_device() = default;

    // Bytes per block (512 or 4096) and the blocks of the medium.
    virtual std::uint32_t block_size() const = 0;
    virtual std::uint64_t total_blocks() const = 0;
    // A buffer of `bytes` the device transfers to and from; empty when none
    // can be had.
    virtual dma::allocation buffer(std::uint64_t bytes) = 0;
    // Blocks [blocks.start, blocks.end) into / from the start of `buffer`,
    // waiting the device's usual bound, or `wait` for a read that asks
    // longer (the mount's).
    io read(file_segment blocks, dma::allocation& buffer, std::chrono::milliseconds wait = std::chrono::milliseconds(0))
    {
        return read_runs({&blocks, 1}, buffer, wait);
    }
    io write(file_segment blocks, dma::allocation& buffer) { return write_runs({&blocks, 1}, buffer); }

    // The same for several runs of blocks in one transfer, all of them in
    // flight together: run k lies in the buffer right after run k - 1. The
    // outcome is the whole transfer's (done only when every run is done);
    // a write's torn prefix follows the order of the runs.
    virtual io read_runs(std::span<const file_segment> runs, dma::allocation& buffer,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(0)) = 0;
    virtual io write_runs(std::span<const file_segment> runs, dma::allocation& buffer) = 0;
};
