#pragma once
// Shared pieces of the file-system tests: a fixture over the fake disk, the
// checks every state must pass, and raw FAT and record builders.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "fs_fake_disk.hpp"
#include "storage/filesystem.hpp"

namespace fs_test {

// What a file looks like from outside: compared before and after remounts.
struct file_view {
    std::uint64_t id;
    std::string name;
    metadata meta;
    std::vector<file_segment> segments;
    bool operator==(const file_view&) const = default;
};

inline std::vector<file_view> listing(const filesystem& fs)
{
    std::vector<file_view> out;
    for (const auto& f : fs.get_all_files())
        out.push_back({f.id, f.name, f.meta, f.segments()});
    return out;
}

inline std::string describe(const std::vector<file_view>& list)
{
    std::string s;
    for (const auto& f : list) {
        s += std::to_string(f.id) + ":" + f.name.substr(0, 20) + "[";
        for (const auto& e : f.segments)
            s += std::to_string(e.start) + "-" + std::to_string(e.end) + " ";
        s += "] ";
    }
    return s;
}

inline std::uint32_t crc(const std::uint8_t* p, std::size_t n)
{
    return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}

template <typename T> T get(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void put(std::uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

inline metadata meta_of(std::uint64_t n, std::uint16_t format = REAL_12_RAW)
{
    metadata m;
    m.nsamples = n;
    m.freq = 2440000000ull + n;
    m.sample_rate = 200000000;
    m.format = format;
    m.atten = static_cast<std::uint8_t>(n % 64);
    m.monitor_in = static_cast<std::uint8_t>(n % 2);
    return m;
}

// A FAT copy image: header and entries, CRC filled in (or spoilt).
inline std::vector<std::uint8_t> fat_image(std::uint64_t generation, const std::vector<file_segment>& entries,
                                           bool good_crc = true)
{
    std::vector<std::uint8_t> img(24 + 16 * entries.size());
    put<std::uint32_t>(img.data(), kFatMagic);
    put<std::uint32_t>(img.data() + 12, static_cast<std::uint32_t>(entries.size()));
    put<std::uint64_t>(img.data() + 16, generation);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put<std::uint64_t>(img.data() + 24 + 16 * i, entries[i].start);
        put<std::uint64_t>(img.data() + 32 + 16 * i, entries[i].end);
    }
    put<std::uint32_t>(img.data() + 8, crc(img.data() + 12, img.size() - 12) ^ (good_crc ? 0u : 1u));
    return img;
}

// The bytes of a metadata record as the file system writes it.
inline std::vector<std::uint8_t> record_image(const file_view& f)
{
    std::size_t size = 48 + 16 * f.segments.size() + f.name.size();
    std::vector<std::uint8_t> r(size);
    put<std::uint32_t>(r.data(), kFatMagic);
    put<std::uint32_t>(r.data() + 8, static_cast<std::uint32_t>(f.name.size()));
    put<std::uint32_t>(r.data() + 12, static_cast<std::uint32_t>(f.segments.size()));
    put<std::uint64_t>(r.data() + 16, f.id);
    store_metadata(r.data() + 24, f.meta);
    for (std::size_t k = 0; k < f.segments.size(); ++k) {
        put<std::uint64_t>(r.data() + 48 + 16 * k, f.segments[k].start);
        put<std::uint64_t>(r.data() + 56 + 16 * k, f.segments[k].end);
    }
    std::memcpy(r.data() + 48 + 16 * f.segments.size(), f.name.data(), f.name.size());
    put<std::uint32_t>(r.data() + 4, crc(r.data() + 8, size - 8));
    return r;
}

// Whole blocks holding `bytes`, zero padded.
inline std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes)
{
    std::size_t B = fs_fake::device().block_size();
    bytes.resize((bytes.size() + B - 1) / B * B, 0);
    return bytes;
}

// Blocks [start, start + count) of `disk`, read through it.
inline std::vector<std::uint8_t> read_blocks(block_device& disk, std::uint64_t start, std::uint64_t count)
{
    const std::uint64_t B = disk.block_size();
    dma::allocation buffer = disk.buffer(count * B);
    EXPECT_TRUE(buffer) << "no buffer to read with";
    if (!buffer)
        return {};
    EXPECT_EQ(disk.read({start, start + count}, buffer), block_device::io::done);
    const auto* p = buffer.as<const std::uint8_t>();
    return {p, p + count * B};
}

// Reads `count` blocks of the disk from block `start`.
using block_reader = std::function<std::vector<std::uint8_t>(std::uint64_t start, std::uint64_t count)>;

// The mounted state of a disk of `N` blocks is sound: no block shared by two
// extents; every extent inside the data area and reserved in the allocator;
// (exact_allocator) reserved plus free equals the data area and the
// allocator reserves nothing else; and (check_records) files in ascending id
// order and every record on disk intact and matching the file.
inline void expect_consistent(filesystem& fs, std::uint64_t N, const block_reader& read_disk, bool check_records,
                              bool exact_allocator)
{
    const std::uint64_t first = fs.data_area_start();
    std::vector<file_segment> used;
    std::uint64_t prev_id = 0;
    bool first_file = true;
    for (const auto& f : fs.get_all_files()) {
        if (!first_file && check_records) {
            EXPECT_GT(f.id, prev_id) << "files out of id order";
        }
        first_file = false;
        prev_id = f.id;
        for (const auto& e : f.segments())
            used.push_back(e);
        EXPECT_GT(f.meta_extent.end, f.meta_extent.start) << "file " << f.id << " has no record";
        used.push_back(f.meta_extent);
        if (!check_records)
            continue;

        // The record on disk.
        auto n = f.meta_extent.end - f.meta_extent.start;
        auto bytes = read_disk(f.meta_extent.start, n);
        auto want = record_image({f.id, f.name, f.meta, f.segments()});
        ASSERT_GE(bytes.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin()))
            << "record of file " << f.id << " differs on disk";
    }
    std::sort(used.begin(), used.end(), [](const file_segment& a, const file_segment& b) { return a.start < b.start; });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
        EXPECT_LT(used[i].start, used[i].end);
        EXPECT_GE(used[i].start, first);
        EXPECT_LE(used[i].end, N);
        if (i > 0) {
            EXPECT_LE(used[i - 1].end, used[i].start) << "two extents share a block";
        }
        total += used[i].end - used[i].start;
    }
    if (exact_allocator) {
        EXPECT_EQ(total + fs.free_blocks(), N - first) << "allocated plus free is not the data area";
    }

    // The allocator reserves exactly the extents (merged where they touch).
    std::vector<file_segment> reserved;
    for (const auto& b : fs.filealloc.blocks()) {
        if (b.free)
            continue;
        if (!reserved.empty() && reserved.back().end == b.addr)
            reserved.back().end += b.len;
        else
            reserved.push_back({b.addr, b.addr + b.len});
    }
    std::vector<file_segment> merged;
    for (const auto& u : used) {
        if (!merged.empty() && merged.back().end == u.start)
            merged.back().end = u.end;
        else
            merged.push_back(u);
    }
    if (exact_allocator) {
        EXPECT_EQ(reserved, merged) << "allocator and files disagree";
        return;
    }
    // Every file block at least is reserved.
    for (const auto& m : merged) {
        bool covered = std::any_of(reserved.begin(), reserved.end(),
                                   [&](const file_segment& r) { return r.start <= m.start && m.end <= r.end; });
        EXPECT_TRUE(covered) << "blocks " << m.start << "-" << m.end << " of a file are free";
    }
}

// The same through a mounted disk.
inline void expect_consistent(filesystem& fs, block_device& disk, bool check_records = true,
                              bool exact_allocator = true)
{
    expect_consistent(
        fs, disk.total_blocks(), [&](std::uint64_t s, std::uint64_t n) { return read_blocks(disk, s, n); }, check_records,
        exact_allocator);
}

// The same on the in-memory disk, read past its faults.
inline void expect_consistent(filesystem& fs, bool check_records = true, bool exact_allocator = true)
{
    expect_consistent(fs, fs_fake::device().total_blocks(), fs_fake::peek, check_records, exact_allocator);
}

// The fake disk, a DMA pool and a freshly mounted, never-written file system.
class FsFixture : public testing::Test {
protected:
    void SetUp() override { start(512, 65536 + 4096); }
    void TearDown() override { fs_fake::drop_pool(); }

    void start(std::uint32_t block_size, std::uint64_t total_blocks)
    {
        fs_fake::reset(block_size, total_blocks);
        fs_fake::make_pool(64u << 20);
        testing::internal::CaptureStdout();
        ASSERT_NE(fs.init_filesystem(fs_fake::device()), 0);
        testing::internal::GetCapturedStdout();
    }

    // Mounts again from what the disk holds; returns the mount's log.
    std::string remount(int* result = nullptr)
    {
        testing::internal::CaptureStdout();
        int r = fs.init_filesystem(fs_fake::device());
        std::string out = testing::internal::GetCapturedStdout();
        if (result != nullptr)
            *result = r;
        else
            EXPECT_NE(r, 0) << out;
        return out;
    }

    std::uint64_t data_blocks() const { return fs_fake::device().total_blocks() - fs.data_area_start(); }
    std::vector<file_view> listing() const { return fs_test::listing(fs); }
    void expect_consistent(bool check_records = true, bool exact_allocator = true)
    {
        fs_test::expect_consistent(fs, check_records, exact_allocator);
    }

    // The file system under test, over the fake disk.
    filesystem fs;
};

// Runs `f` with stdout captured and returns what it printed.
template <typename F> std::string logged(F&& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

} // namespace fs_test
