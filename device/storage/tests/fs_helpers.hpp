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
#include "storage/fs_check.hpp"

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
using block_reader = fs_block_reader;

// The mounted state is sound by the file system's own consistency check
// (storage/fs_check.hpp): each broken rule is a failure. `check_records`:
// also every record and the table in use on disk; `exact_allocator`: the
// allocator reserves nothing else (not so after a write that may still
// land).
inline void expect_consistent(filesystem& fs, const block_reader& read_disk, bool check_records, bool exact_allocator)
{
    fs_check_options options;
    options.records = check_records;
    options.table = check_records;
    options.exact_allocator = exact_allocator;
    for (const std::string& problem : check_filesystem(fs, options, read_disk))
        ADD_FAILURE() << problem;
}

// The same through the file system's disk.
inline void expect_consistent(filesystem& fs, block_device& disk, bool check_records = true,
                              bool exact_allocator = true)
{
    expect_consistent(
        fs, [&](std::uint64_t s, std::uint64_t n) { return read_blocks(disk, s, n); }, check_records, exact_allocator);
}

// The same on the in-memory disk, read past its faults.
inline void expect_consistent(filesystem& fs, bool check_records = true, bool exact_allocator = true)
{
    expect_consistent(fs, fs_fake::peek, check_records, exact_allocator);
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

// Runs `f` with stdout captured and returns what it answered.
template <typename F> auto logged_result(F&& f)
{
    testing::internal::CaptureStdout();
    auto r = f();
    testing::internal::GetCapturedStdout();
    return r;
}

} // namespace fs_test
