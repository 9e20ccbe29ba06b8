#pragma once
// What the storage commands do to stored files, on top of the file system
// and the transfer engine: record into a file, play one, read and write its
// blocks, stream it to the host, and refuse to delete or cut a file that one
// of those is still using. Results are the file system's (fs_result), with
// no_file for an id that names no file.
//
// Each works on the file system it is given (the device program's own).
// Threads: the control thread only, like the file system.
#include <cstdint>
#include <span>

#include "storage/filesystem.hpp"

// The receive port and attenuation in force, which a recording is stamped
// with so that its playback gets the right correction.
struct receive_setting {
    std::uint8_t atten = 0;      // 0..63
    std::uint8_t monitor_in = 0; // 1 monitor input, 0 Tx/Rx port
};

// Stamps the file with `setting` (and, when it has none, the sample count its
// blocks hold), then records over all of it. Nothing is recorded when the
// stamp did not reach the disk, or when the engine refuses the recording
// (no_dma_memory).
fs_result record_file(filesystem& fs, std::uint64_t id, receive_setting setting);
// Plays `count` samples from sample `start` (nvme_io::start_tx). A range the
// engine refuses (start past the end, count 0) plays nothing and is ok.
fs_result play_file(filesystem& fs, std::uint64_t id, std::uint64_t start, std::uint64_t count);

// Reads out.size() / block size blocks from block `first` into `out`; blocks
// past the file's end read as zeros. Waits at most 500 ms (timed_out).
fs_result read_file_blocks(filesystem& fs, std::uint64_t id, std::uint64_t first, std::span<std::uint8_t> out);
// Queues a write of the whole blocks in `data` from block `first`; returns
// at once.
fs_result write_file_blocks(filesystem& fs, std::uint64_t id, std::uint64_t first, std::span<const std::uint8_t> data);
// Streams `length` blocks from block `offset` to the host (0x10 ... 0x11).
fs_result stream_file(filesystem& fs, std::uint64_t id, std::uint64_t offset, std::uint64_t length);

// Whether a recording, playback or streamed download of the file runs.
bool file_in_use(filesystem& fs, std::uint64_t id);
// delete_file and truncate_file, refused with in_use while the file is used.
fs_result delete_unused_file(filesystem& fs, std::uint64_t id);
fs_result truncate_unused_file(filesystem& fs, std::uint64_t id, std::uint64_t start, std::uint64_t length);

// The disk as DISK_INFO reports it.
struct disk_info {
    std::uint64_t total_blocks = 0;
    std::uint64_t free_blocks = 0;
    std::uint32_t block_size = 0;
};
disk_info get_disk_info(filesystem& fs);
std::uint32_t disk_block_size();

// TX_CTRL value that plays a file of this FILE_FORMAT code (0: not playable).
std::uint32_t tx_control_for_format(std::uint16_t format);
