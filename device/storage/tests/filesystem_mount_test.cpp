// The mount reads records in batches, neighbours in one run: records side by
// side across batch boundaries, several blocks long, at the join limit's gap
// and one block past it, in reverse and scattered order, in the disk's last
// block; damaged, unreadable, overlapping or beyond the disk in the middle of
// a batch, handled as a mount record by record handles them. And an image
// written straight in the format (fs_image.hpp) mounts as it describes.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs_helpers.hpp"
#include "fs_image.hpp"

using namespace fs_test;
using testing::HasSubstr;

namespace {

// What is wrong with one file's record.
enum class damage {
    crc,              // a byte of it changed, its CRC not
    unreadable,       // its block cannot be read
    beyond_disk,      // its FAT entry points past the disk's end
    overlaps_previous // its FAT entry points at the previous file's record
};

struct batch_case {
    const char* name;
    std::uint32_t block_size;
    std::uint64_t files;
    std::size_t name_length; // sets the record's length in blocks
    // Where file i's record starts, in blocks from the data area's start.
    std::function<std::uint64_t(std::uint64_t i, std::uint64_t record_blocks)> at;
    std::vector<std::pair<std::uint64_t, damage>> damaged;
    // The older copy beside, listing all files but the last: a damaged newest
    // copy falls back to it when its own files are sound.
    bool two_copies = false;
    // Runs of blocks the mount reads, the FAT area's included (0: not
    // checked): neighbours in one run, across a short gap too.
    std::uint64_t runs = 0;
};

void PrintTo(const batch_case& c, std::ostream* os) { *os << c.name; }

std::uint64_t side_by_side(std::uint64_t i, std::uint64_t n) { return i * n; }

class Batches : public FsFixture, public testing::WithParamInterface<batch_case> {
protected:
    void SetUp() override {}
};

TEST_P(Batches, MountAsRecordByRecord)
{
    const batch_case& c = GetParam();
    const std::uint32_t B = c.block_size;
    const std::uint64_t record_blocks = (kRecordHeaderBytes + c.name_length + B - 1) / B;
    const std::uint64_t S = kFatAreaBytes / B;
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < c.files; ++i)
        end = std::max(end, c.at(i, record_blocks) + record_blocks);
    // The disk ends with the last record: one lies in its last block.
    start(B, S + end);

    std::vector<file_view> all;
    std::vector<file_segment> entries;
    for (std::uint64_t i = 0; i < c.files; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, c.name_length - name.size(), 'n');
        all.push_back({i, name, meta_of(i), {}});
        const std::uint64_t r = S + c.at(i, record_blocks);
        entries.push_back({r, r + record_blocks});
    }
    auto is_damaged = [&](std::uint64_t i) {
        return std::any_of(c.damaged.begin(), c.damaged.end(), [&](const auto& d) { return d.first == i; });
    };
    for (std::uint64_t i = 0; i < c.files; ++i) {
        auto bytes = padded(record_image(all[i]));
        fs_fake::poke(entries[i].start, bytes);
    }
    for (const auto& [i, what] : c.damaged) {
        switch (what) {
        case damage::crc: {
            auto bytes = fs_fake::peek(entries[i].start, 1);
            bytes[50] ^= 0x20;
            fs_fake::poke(entries[i].start, bytes);
            break;
        }
        case damage::unreadable: fs_fake::fail_reads(entries[i].start, entries[i].end); break;
        case damage::beyond_disk: entries[i] = {S + end + 3, S + end + 3 + record_blocks}; break;
        case damage::overlaps_previous: entries[i] = entries[i - 1]; break;
        }
    }
    const std::uint64_t generation = c.files + 5;
    fs_fake::poke(kFatCopyBytes / B, padded(fat_image(generation, entries)));
    if (c.two_copies)
        fs_fake::poke(0, padded(fat_image(generation - 1, {entries.begin(), entries.end() - 1})));

    // As a mount record by record decides: the newest copy strictly, then
    // the older one strictly, then the newest tolerantly.
    std::vector<file_view> want;
    std::uint64_t want_generation = generation;
    bool newest_sound = true, older_sound = true;
    for (std::uint64_t i = 0; i < c.files; ++i)
        if (is_damaged(i)) {
            newest_sound = false;
            older_sound = older_sound && i == c.files - 1;
        }
    const bool older = c.two_copies && !newest_sound && older_sound;
    for (std::uint64_t i = 0; i < c.files; ++i)
        if (older ? i + 1 < c.files : !is_damaged(i))
            want.push_back(all[i]);
    if (older)
        want_generation = generation - 1;

    const std::uint64_t reads = fs_fake::read_calls();
    const std::uint64_t runs = fs_fake::read_runs();
    int mounted = 0;
    const std::string log = remount(&mounted);
    ASSERT_NE(mounted, 0) << log;
    EXPECT_EQ(listing(), want) << log.substr(0, 2000);
    EXPECT_EQ(fs.current_generation, want_generation);
    EXPECT_EQ(fs.current_fat, older ? 0 : 1);
    for (const auto& [i, what] : c.damaged) {
        if (older)
            break;
        switch (what) {
        case damage::crc: EXPECT_THAT(log, HasSubstr("Metadata crc failed " + std::to_string(i) + " ")); break;
        case damage::unreadable:
        case damage::beyond_disk: EXPECT_THAT(log, HasSubstr("Metadata read failed\n")); break;
        case damage::overlaps_previous:
            EXPECT_THAT(log, HasSubstr("Cannot reallocate metadata block, filesystem inconsistent\n"));
            break;
        }
    }
    if (c.damaged.empty()) {
        // One read for the FAT area, then whole batches of 4 MiB.
        const std::uint64_t batch = (4u << 20) / B;
        EXPECT_LE(fs_fake::read_calls() - reads, 1 + (c.files * record_blocks + batch - 1) / batch + 1);
        if (c.runs != 0) {
            EXPECT_EQ(fs_fake::read_runs() - runs, c.runs);
        }
    }
    fs_fake::clear_read_failures();
    expect_consistent();

    // Still usable (the disk is full up to its last record: a delete makes
    // room), and it stays so across a remount.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs.delete_file(fs.get_all_files().front().id), fs_result::ok);
    fs_result r = fs_result::read_only;
    r = fs.create_file("next", meta_of(1), 0).result;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, fs_result::ok);
    auto before = listing();
    remount();
    EXPECT_EQ(listing(), before);
    expect_consistent();
}

// Gaps that alternate between the longest one that is read through (16 KiB)
// and one block more.
std::uint64_t join_limit(std::uint64_t i, std::uint64_t n, std::uint32_t B)
{
    const std::uint64_t gap = (16u << 10) / B;
    return i * n + (i / 2) * gap + ((i + 1) / 2) * (gap + 1);
}

// A fixed shuffle of the positions, with gaps of 0 to 40 blocks.
std::uint64_t scattered(std::uint64_t i, std::uint64_t n, std::uint64_t files)
{
    static std::vector<std::uint64_t> order, offset;
    if (order.size() != files) {
        order.resize(files);
        std::iota(order.begin(), order.end(), 0);
        std::mt19937 rng(17);
        std::shuffle(order.begin(), order.end(), rng);
        offset.assign(files, 0);
        std::uint64_t at = 0;
        for (std::uint64_t k = 0; k < files; ++k) {
            offset[k] = at;
            at += 1 + rng() % 41;
        }
    }
    return offset[order[i]] * n;
}

std::uint64_t join_limit_512(std::uint64_t i, std::uint64_t n) { return join_limit(i, n, 512); }
std::uint64_t join_limit_4096(std::uint64_t i, std::uint64_t n) { return join_limit(i, n, 4096); }
std::uint64_t reversed_9000(std::uint64_t i, std::uint64_t n) { return (8999 - i) * n; }
std::uint64_t scattered_3000(std::uint64_t i, std::uint64_t n) { return scattered(i, n, 3000); }

INSTANTIATE_TEST_SUITE_P(
    Layouts, Batches,
    testing::Values(
        batch_case{"SideBySideOverTwoBatches512", 512, 9000, 12, side_by_side, {}, false, 3},
        batch_case{"SideBySideOverTwoBatches4096", 4096, 1500, 12, side_by_side, {}, false, 3},
        // 8192 blocks of room are no whole number of 3-block records.
        batch_case{"ThreeBlockRecordsAcrossTheBoundary", 512, 3000, 1100, side_by_side, {}, false, 3},
        // Pairs joined across their gap, the pairs apart: 1 + 99 + 1 runs.
        batch_case{"GapsAtTheJoinLimit", 512, 200, 12, join_limit_512, {}, false, 1 + 101},
        batch_case{"GapsAtTheJoinLimit4096", 4096, 100, 12, join_limit_4096, {}, false, 1 + 51},
        // More gap than the batch has room to spare: fewer joins, still sound.
        batch_case{"GapsBeyondTheRoomToSpare", 512, 2000, 12, join_limit_512, {}},
        batch_case{"ReverseOrder", 512, 9000, 12, reversed_9000, {}, false, 3},
        batch_case{"Scattered", 512, 3000, 500, scattered_3000, {}},
        batch_case{"CrcInTheMiddleOfABatch", 512, 9000, 12, side_by_side, {{4000, damage::crc}}},
        batch_case{"UnreadableInTheMiddleOfABatch", 512, 9000, 12, side_by_side, {{4000, damage::unreadable}}},
        batch_case{"UnreadableAtTheBatchBoundary",
                   512,
                   9000,
                   12,
                   side_by_side,
                   {{8191, damage::unreadable}, {8192, damage::unreadable}}},
        batch_case{"UnreadableFirstAndLast",
                   512,
                   9000,
                   12,
                   side_by_side,
                   {{0, damage::unreadable}, {8999, damage::unreadable}}},
        batch_case{"BeyondTheDiskInTheMiddle", 512, 9000, 12, side_by_side, {{5000, damage::beyond_disk}}},
        batch_case{"OverlapInTheMiddle", 512, 9000, 12, side_by_side, {{5000, damage::overlaps_previous}}},
        batch_case{"ScatteredWithDamage",
                   512,
                   3000,
                   500,
                   scattered_3000,
                   {{10, damage::crc}, {1500, damage::unreadable}, {2999, damage::overlaps_previous}}},
        // The newest copy's only new file is damaged: the older copy loads.
        batch_case{"NewestDamagedFallsBack", 512, 9000, 12, side_by_side, {{8999, damage::unreadable}}, true},
        // A file both copies list is damaged: the newest loads tolerantly.
        batch_case{"BothDamagedLoadsTheNewest", 512, 9000, 12, side_by_side, {{4000, damage::crc}}, true}),
    [](const testing::TestParamInfo<batch_case>& info) { return std::string(info.param.name); });

// ---- Images written straight in the format.

struct image_case {
    std::uint32_t block_size;
    std::uint64_t files;
    std::uint64_t data_blocks;
};

void PrintTo(const image_case& c, std::ostream* os)
{
    *os << "B" << c.block_size << " " << c.files << " files of " << c.data_blocks;
}

class Image : public FsFixture, public testing::WithParamInterface<image_case> {
protected:
    void SetUp() override {}
};

TEST_P(Image, MountsAsItsLayoutDescribes)
{
    fs_image::layout l;
    l.files = GetParam().files;
    l.block_size = GetParam().block_size;
    l.data_blocks = GetParam().data_blocks;
    start(l.block_size, l.total_blocks());
    fs_image::write(l, [](std::uint64_t block, std::span<const std::uint8_t> bytes) {
        fs_fake::poke(block, {bytes.begin(), bytes.end()});
    });
    remount();
    std::vector<file_view> want;
    for (std::uint64_t i = 0; i < l.files; ++i)
        want.push_back({l.id(i), l.name(i), l.meta(i), l.data(i)});
    EXPECT_EQ(listing(), want);
    EXPECT_EQ(fs.current_generation, l.files);
    EXPECT_EQ(fs.current_fat, fs_image::copy_of(l.files));
    EXPECT_EQ(fs.free_blocks(), 0u);
    for (std::uint64_t i = 0; i < l.files; ++i)
        ASSERT_EQ(fs.get_all_files()[i].meta_extent, l.record(i));
    expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Layouts, Image,
                         testing::Values(image_case{512, 1, 0}, image_case{512, 2000, 0}, image_case{512, 2000, 256},
                                         image_case{4096, 2000, 0}, image_case{4096, 700, 3}));

} // namespace
