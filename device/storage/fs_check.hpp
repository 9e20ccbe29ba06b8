#pragma once
// The consistency check of a mounted file system, the one the tests, the
// fuzz targets, the crash runner and tessiv-fsck all use. It reads the disk
// but never writes it.
//
// Sound means:
// - files in strictly ascending id order (ids unique), each id below the
//   generation, so that the next new id is unique too;
// - every file has a record extent; every extent (records and data) is
//   non-empty, inside the data area, and no two extents share a block;
// - the allocator reserves exactly those extents (or, not exact, at least
//   them: blocks a timed-out write may still reach stay reserved until the
//   next mount), and reserved plus free is the data area;
// - free_blocks() is the allocator's count (0 on a disk left read only);
// - (records) each file's record on disk holds exactly the file: id, name,
//   metadata, extents, CRC;
// - (table) the FAT copy the file system last loaded or wrote is valid and
//   lists exactly the files' record extents, in order, with a generation not
//   above the file system's (after a mount that skipped damaged records:
//   the files' among others, in order; before any table was written: none).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/file.hpp"
#include "storage/filesystem.hpp"

struct fs_check_options {
    bool records = true;         // read every record and compare it with its file
    bool table = true;           // read the FAT copy in use and compare it with the files
    bool exact_allocator = true; // the allocator reserves nothing but the files' extents
    // A record the mount skipped as damaged (still in the table) is no
    // fault of the file system's; false reports it (fsck: the disk lost it).
    bool skipped_records_ok = true;
};

// Reads `count` blocks from block `start`; empty when they cannot be read.
using fs_block_reader = std::function<std::vector<std::uint8_t>(std::uint64_t start, std::uint64_t count)>;

// The rules `fs` breaks, one line each; empty when it is sound. The disk is
// read through `read`, or through the file system's own disk when none is
// given.
std::vector<std::string> check_filesystem(filesystem& fs, const fs_check_options& options = {},
                                          const fs_block_reader& read = {});
