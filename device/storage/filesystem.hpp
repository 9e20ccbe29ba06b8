#pragma once
// The extent-based file system on the NVMe disk.
//
// Layout: two FAT copies in the first 32 MiB (copy 0 at byte 0, copy 1 at
// 16 MiB), each a header {magic, reserved, crc, count, generation} and one
// entry [start, end) per file pointing at its metadata record; the rest of
// the disk is the data area, handed out by `filealloc`. Every change writes
// the file's record to fresh blocks first, then the FAT to the copy that was
// not written last, with the next generation, so a power loss at any point
// leaves one consistent copy. Of that copy only the blocks that differ from
// the new table are written (fat_table.hpp); a mount reads the records in
// large batches. FORMAT.md beside this file gives the bytes, the mount's
// choice of copy and what a torn write can leave.
//
// Transfers share ownership of the extent lists they use (file.hpp): blocks a
// change gives up while a transfer still holds their list stay reserved until
// it lets go. A recording, playback or download must still not have its
// file deleted or cut under it (the commands ask nvme_io::in_use).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/block_device.hpp"
#include "storage/dma.hpp"
#include "storage/externalalloc.hpp"
#include "storage/fat_table.hpp"
#include "storage/file.hpp"

// Why an operation did not happen, or did not reach the disk.
enum class fs_result {
    ok,
    no_space,        // fewer free blocks than asked for
    too_many_files,  // the FAT holds no more entries
    no_record_space, // no free extent for the file's record
    no_dma_memory,   // no DMA buffer for the record or the FAT
    timed_out,       // a record or FAT write did not complete in time
    read_only,       // the disk could not be mounted and is never written
    no_file,         // no file has that id (the operations that say so)
    in_use,          // a recording, playback or download of the file runs
};
// The words a command reply uses for it ("No space", "Timed out", ...):
// the one place a reason becomes text.
const char* fs_result_text(fs_result result);

// What a create answers: the new file's id, or why there is none.
struct fs_created {
    std::uint64_t id = 0; // meaningful when result is ok (0 is a legal id)
    fs_result result = fs_result::ok;

    bool ok() const { return result == fs_result::ok; }
};

inline constexpr std::uint32_t kFatMagic = 0x666B3A57;
inline constexpr std::uint32_t kFatMaxEntries = 0xFFFFE;  // fit in 16 MiB
inline constexpr std::uint64_t kFatCopyBytes = 0x1000000; // 16 MiB per copy
inline constexpr std::uint64_t kFatAreaBytes = 2 * kFatCopyBytes;
inline constexpr std::size_t kFatHeaderBytes = 24;
inline constexpr std::size_t kRecordHeaderBytes = 48;
// A recording's gap list, after the record's name (FORMAT.md).
inline constexpr std::uint32_t kGapMagic = 0x53504147; // "GAPS"
inline constexpr std::size_t kGapTrailerBytes = 12;
// A recording still running, after the gap list (or the name when there is
// no list): magic, crc, blocks on disk (FORMAT.md).
inline constexpr std::uint32_t kRunningMagic = 0x534E5552; // "RUNS"
inline constexpr std::size_t kRunningTrailerBytes = 16;

// A file's metadata record: its size in bytes (48 + 16 per extent + the
// name, then a recording's gap list when it has one), and its bytes, CRCs
// filled in, written to `out` (record_size bytes).
std::size_t record_size(const file& f);
void encode_record(const file& f, std::uint8_t* out);

// One file system: its tables in memory, the disk they describe, and what
// it knows of the disk's two FAT copies. The device program holds one over
// the transfer engine's disk; tests and fuzz targets build their own, as
// many at once as they like, each over a disk of its own.
//
// Threads: one at a time (the control thread on the instrument). Nothing
// here takes a lock: get_file and get_all_files hand out references that a
// lock could not keep valid across calls, so the caller confines the object
// to one thread, as the storage commands do.
//
// A copy is a saved state (a test puts it back together with a copy of the
// disk): its files get extent lists of their own, and blocks the original
// still held for running transfers stay reserved in it until its next mount.
class filesystem {
public:
    filesystem() = default;
    filesystem(const filesystem& other);
    filesystem& operator=(const filesystem& other);
    filesystem(filesystem&&) = default;
    filesystem& operator=(filesystem&&) = default;

    // Mounts `disk`, which every later operation uses. Non-zero: mounted
    // (possibly empty). 0: the FAT area could not be read, holds data but no
    // valid copy, or nothing could be loaded; the disk is then left read only
    // (every change is refused, nothing is written, so its blocks can still
    // be rescued) and the reason is queued on the error queue. Writes nothing.
    int init_filesystem(block_device& disk);
    // False until a mount has succeeded.
    bool writable() const { return writable_; }
    // The disk of the last mount, or nullptr.
    block_device* disk() const { return disk_; }

    // Every change below either reaches the disk (record, then FAT) and
    // returns ok, or returns why not and leaves memory as the disk has it.
    // Blocks a change gives up are free once the FAT that no longer lists
    // them is on disk. Blocks a timed-out write may still reach stay reserved
    // until the next mount, so no two files can ever share a block.

    // New file of `size` blocks: its id, or why it was refused (no_space,
    // too_many_files, no_record_space, no_dma_memory, timed_out, read_only).
    fs_created create_file(std::string_view name, const metadata& meta, std::uint64_t size);
    // The operations below do nothing (and return ok) for an unknown id.
    fs_result delete_file(std::uint64_t id);
    fs_result rename_file(std::uint64_t id, std::string_view name);
    fs_result set_metadata(std::uint64_t id, const metadata& meta);
    // A recording's gap list (known false: none kept, as for a file never
    // recorded here); the record then no longer says a recording runs.
    fs_result set_gaps(std::uint64_t id, bool known, std::vector<sample_gap> gaps);
    // Marks a recording of the file running with `blocks` of it on disk, or
    // (running false) no longer running. Marking a recording running that
    // was not removes the file's gap list (the last recording's).
    fs_result set_recording_progress(std::uint64_t id, bool running, std::uint64_t blocks);
    // Keeps blocks [start, start + length) of the file and releases the rest;
    // length 0 deletes the file. `meta` is not adjusted.
    fs_result truncate_file(std::uint64_t id, std::uint64_t start, std::uint64_t length);

    // The record, or nullptr. Valid until the next operation that changes
    // the file list.
    file* get_file(std::uint64_t id);
    const file* get_file(std::uint64_t id) const;
    // Every file in ascending id order.
    std::span<const file> get_all_files() const { return files; }
    // Free blocks of the data area (0 on a disk left read only).
    std::uint64_t free_blocks();

    // First block of the data area.
    std::uint64_t data_area_start() const;
    // The table in use lists records the last mount skipped (a tolerant
    // load of damaged records), until the next table write.
    bool table_lists_skipped_records() const { return table_skipped_; }

    // ---- Internals: the steps of a mount and of a change, for the start-up
    // path, the consistency checker, the mount fuzz target and tests.

    std::vector<file> files;                // ascending id
    externalalloc<std::uint64_t> filealloc; // blocks of the data area
    std::uint64_t current_generation = 0;   // 0: never written
    int current_fat = 0;                    // copy holding that generation

    // A mount begins: nothing is known of what the FAT copies on this disk
    // hold (or of its block size), so the next FAT write writes its copy
    // whole.
    void forget_fat_copies();
    // Validates one copy (its 16 MiB) and copies out its entries. Returns
    // its generation, 0 when the copy is invalid.
    static std::uint64_t load_fat(std::span<const std::uint8_t> copy, std::vector<file_segment>& entries);
    // Rebuilds `files` and `filealloc` from the entries of one copy of this
    // generation. A record is bad when it cannot be read or placed, is
    // damaged, or its id is not above the previous record's and below the
    // generation (files must stay sorted and new ids unique). Strict: any bad
    // record fails the load. Tolerant: bad records are skipped.
    bool read_fat(std::span<const file_segment> entries, std::uint64_t generation, bool strict);
    // Writes the FAT of `files` with the next generation to the other copy,
    // comparing every entry (for callers that changed `files` themselves).
    // Not ok when it could not be written (no_dma_memory, timed_out,
    // read_only; the generation has still advanced; a failed write leaves
    // `current_fat` alone, so the next write goes to the same copy and the
    // last good one stays intact).
    fs_result write_fat();
    // Writes f's record to fresh blocks; its previous blocks are released
    // with the next FAT write. Not ok (f unchanged) when there is no DMA
    // memory (no_dma_memory), no room (no_record_space), the write did not
    // complete (timed_out) or the disk is read only.
    fs_result write_metadata(file& f);
    // Empty file system: no files, the whole data area free.
    void init_filealloc();
    // Attaches `disk` without mounting it (a test that builds the tables
    // itself); the disk is left read only until writable is set.
    void attach(block_device& disk, bool writable)
    {
        disk_ = &disk;
        writable_ = writable;
    }

private:
    struct outcome;
    struct held_blocks {
        extent_list list;
        std::vector<file_segment> ranges;
    };
    enum class loaded { kept, skipped, failed };

    static outcome timed_out(block_device::io how);
    std::uint64_t block_bytes() const;
    dma::allocation dma_buffer(std::uint64_t bytes);
    void release_range(file_segment r);
    void reserve_range(file_segment r);
    void release_later(file_segment r);
    void reap_held();
    void release_from(const extent_list& list, std::vector<file_segment> ranges);
    outcome commit(std::size_t first, std::size_t last);
    outcome write_record(const file& f, file_segment& placed);
    outcome write_fat_image(std::size_t first, std::size_t last);
    fs_result rewrite(file& f);
    int refuse_mount(const char* why);
    loaded load_record(file_segment e, const std::uint8_t* p, std::uint64_t generation, bool strict);

    // The disk of the last mount.
    block_device* disk_ = nullptr;
    // False until a mount succeeds. A disk whose tables could not be read or
    // loaded is never written: an empty file system over it would hand its
    // recordings' blocks to new files.
    bool writable_ = false;
    // Blocks that the FAT on disk may still reference although memory
    // dropped them. They go back to the allocator only once a FAT without
    // them is on disk, so nothing the newest copy points at is overwritten
    // before then.
    std::vector<file_segment> pending_release_;
    // Blocks of deleted or truncated files whose old extent list a transfer
    // still holds (a host block write queued just before): the transfer may
    // still read or write them, so they go back to the allocator only once
    // the last transfer has let go of the list.
    std::vector<held_blocks> held_;
    // The FAT as memory holds it and what each copy on disk holds of it, so
    // a FAT write sends only the blocks its copy lacks (fat_table.hpp).
    fat_table table_;
    // The generation of the table's last write. Any other current_generation
    // means the file list was set from outside (a test, a saved state put
    // back): the table then takes it whole and knows nothing of the copies.
    std::uint64_t table_generation_ = 0;
    // The file list may differ from the table anywhere (a failed change was
    // put back): the next write compares every entry.
    bool table_resync_ = false;
    // See table_lists_skipped_records.
    bool table_skipped_ = false;
};
