#pragma once
// Writes a file-system image of n files straight in the on-disk format
// (filesystem.hpp), as fast as the disk takes the bytes: the mount
// benchmark's images of 100 000 files, and the tests that check that such
// an image mounts as described. Written from the format, not through the
// file system, so it checks the format too.
//
// The files lie as n creates on a fresh disk leave them: file i's data
// (`data_blocks`), then its record, then file i + 1; ids 0 .. n-1. The
// newer FAT copy lists all n files (generation n), the other copy the first
// n - 1 (generation n - 1), each copy where that generation's write put it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/checksum/crc32.hpp"
#include "storage/file.hpp"
#include "storage/filesystem.hpp"

namespace fs_image {

struct layout {
    std::uint64_t files = 0;
    std::uint32_t block_size = 512;
    std::uint64_t data_blocks = 0; // per file, before its record
    std::size_t name_length = 12;  // at least the digits of the index

    std::uint64_t data_start() const { return kFatAreaBytes / block_size; }
    std::uint64_t record_blocks() const
    {
        return (kRecordHeaderBytes + (data_blocks ? 16 : 0) + name_length + block_size - 1) / block_size;
    }
    std::uint64_t stride() const { return data_blocks + record_blocks(); }
    // The disk's blocks: the FAT area and every file.
    std::uint64_t total_blocks() const { return data_start() + files * stride(); }

    std::uint64_t id(std::uint64_t i) const { return i; }
    std::string name(std::uint64_t i) const
    {
        std::string digits = std::to_string(i);
        std::string s(name_length > digits.size() ? name_length - digits.size() : 0, 'f');
        return s + digits;
    }
    metadata meta(std::uint64_t i) const
    {
        metadata m;
        m.nsamples = data_blocks * block_size * 2 / 3;
        m.freq = 2440000000ull + i;
        m.sample_rate = 200000000;
        m.format = REAL_12_RAW;
        m.atten = static_cast<std::uint8_t>(i % 64);
        m.monitor_in = static_cast<std::uint8_t>(i % 2);
        return m;
    }
    std::vector<file_segment> data(std::uint64_t i) const
    {
        const std::uint64_t a = data_start() + i * stride();
        if (data_blocks == 0)
            return {};
        return {{a, a + data_blocks}};
    }
    file_segment record(std::uint64_t i) const
    {
        const std::uint64_t r = data_start() + i * stride() + data_blocks;
        return {r, r + record_blocks()};
    }
};

template <typename T> void put(std::uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

// Whole blocks from `block` on; the bytes are a multiple of the block size.
using sink = std::function<void(std::uint64_t block, std::span<const std::uint8_t> bytes)>;

// The record of file i, padded to whole blocks.
inline void record_bytes(const layout& l, std::uint64_t i, std::uint8_t* out)
{
    const std::vector<file_segment> segments = l.data(i);
    const std::string name = l.name(i);
    const std::size_t size = kRecordHeaderBytes + 16 * segments.size() + name.size();
    std::memset(out, 0, l.record_blocks() * l.block_size);
    put<std::uint32_t>(out, kFatMagic);
    put<std::uint32_t>(out + 8, static_cast<std::uint32_t>(name.size()));
    put<std::uint32_t>(out + 12, static_cast<std::uint32_t>(segments.size()));
    put<std::uint64_t>(out + 16, l.id(i));
    store_metadata(out + 24, l.meta(i));
    for (std::size_t k = 0; k < segments.size(); ++k) {
        put<std::uint64_t>(out + 48 + 16 * k, segments[k].start);
        put<std::uint64_t>(out + 56 + 16 * k, segments[k].end);
    }
    std::memcpy(out + 48 + 16 * segments.size(), name.data(), name.size());
    put<std::uint32_t>(out + 4, checksum::crc32(out + 8, size - 8));
}

// A FAT copy listing the first `count` files with `generation`, padded to
// whole blocks.
inline std::vector<std::uint8_t> fat_copy(const layout& l, std::uint64_t count, std::uint64_t generation)
{
    const std::size_t size = kFatHeaderBytes + 16 * count;
    std::vector<std::uint8_t> out((size + l.block_size - 1) / l.block_size * l.block_size, 0);
    std::uint8_t* p = out.data();
    put<std::uint32_t>(p, kFatMagic);
    put<std::uint32_t>(p + 12, static_cast<std::uint32_t>(count));
    put<std::uint64_t>(p + 16, generation);
    for (std::uint64_t i = 0; i < count; ++i) {
        const file_segment r = l.record(i);
        put<std::uint64_t>(p + 24 + 16 * i, r.start);
        put<std::uint64_t>(p + 32 + 16 * i, r.end);
    }
    put<std::uint32_t>(p + 8, checksum::crc32(p + 12, size - 12));
    return out;
}

// The copy a FAT of `generation` went to: the first write goes to copy 1.
inline int copy_of(std::uint64_t generation) { return generation % 2 == 1 ? 1 : 0; }

// Writes the FAT area (both copies whole, zeros after the tables) and every
// record. The data blocks are left alone.
inline void write(const layout& l, const sink& out)
{
    std::vector<std::uint8_t> area(kFatAreaBytes, 0);
    if (l.files > 0) {
        const auto newer = fat_copy(l, l.files, l.files);
        std::memcpy(area.data() + copy_of(l.files) * kFatCopyBytes, newer.data(), newer.size());
        if (l.files > 1) {
            const auto older = fat_copy(l, l.files - 1, l.files - 1);
            std::memcpy(area.data() + copy_of(l.files - 1) * kFatCopyBytes, older.data(), older.size());
        }
    }
    out(0, area);

    // Records in pieces of up to 4 MiB: adjacent ones (no data between)
    // go out together.
    const std::size_t record_bytes_each = l.record_blocks() * l.block_size;
    const std::uint64_t per_piece = l.data_blocks == 0 ? std::max<std::size_t>(1, (4u << 20) / record_bytes_each) : 1;
    std::vector<std::uint8_t> piece(per_piece * record_bytes_each);
    for (std::uint64_t i = 0; i < l.files; i += per_piece) {
        const std::uint64_t n = std::min(per_piece, l.files - i);
        for (std::uint64_t k = 0; k < n; ++k)
            record_bytes(l, i + k, piece.data() + k * record_bytes_each);
        out(l.record(i).start, std::span<const std::uint8_t>(piece.data(), n * record_bytes_each));
    }
}

} // namespace fs_image
