// Mounting damaged disks: random bytes of the FAT copies and of the records
// are changed, often with their CRCs made to match so that the damage gets
// past the checks. The mount may refuse, but whatever it loads must be
// sound: no block shared, everything inside the data area, the allocator in
// agreement.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"

using namespace fs_test;

namespace {

// Fills a disk with files, deletes some, and keeps that image as the start of 150 rounds. A round
// restores the image, damages either a FAT copy or one file's record, and mounts it. A refused
// mount ends the round; an accepted one is checked, given a new file and checked again. The
// parameter seeds the choices.
class Corrupt : public FsFixture, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(Corrupt, MountLoadsOnlySoundState)
{
    std::mt19937 rng(GetParam());
    // Gives 0 to n - 1; n must not be 0, since n - 1 would wrap to the largest 64-bit value.
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 30; ++i)
        fs.create_file(std::string(1 + pick(700), 'n'), meta_of(i), pick(60));
    for (int i = 0; i < 8; ++i)
        fs.delete_file(fs.get_all_files()[pick(fs.get_all_files().size())].id);
    testing::internal::GetCapturedStdout();
    std::vector<file_segment> records;
    for (const auto& f : fs.get_all_files())
        records.push_back(f.meta_extent);
    const fs_fake::image base = fs_fake::snapshot();
    // The second copy lies at a fixed byte offset, so its block number depends on the block size:
    // 32768 with 512-byte blocks.
    const std::uint64_t fat_blocks[2] = {0, 0x1000000 / fs_fake::device().block_size()};

    int mounted = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs_fake::restore(base);
        const bool in_fat = pick(3) == 0;
        const bool fix_crc = pick(4) != 0;
        if (in_fat) {
            const std::uint64_t block = fat_blocks[pick(2)];
            auto bytes = fs_fake::peek(block, 2);
            const std::uint32_t count = get<std::uint32_t>(bytes.data() + 12);
            const std::size_t size = std::min<std::size_t>(24 + 16 * std::size_t(count), bytes.size());
            for (int n = 1 + int(pick(3)); n > 0; --n)
                bytes[8 + pick(size - 8)] ^= static_cast<std::uint8_t>(1 + pick(255));
            // The damage may have hit the count itself, so it is read again. With 22 entries the
            // CRC covers 12 + 352 = 364 bytes from byte 12. A count that no longer fits the bytes
            // read leaves the CRC as it is.
            const std::uint32_t count2 = get<std::uint32_t>(bytes.data() + 12);
            if (fix_crc && 24 + 16 * std::size_t(count2) <= bytes.size())
                put<std::uint32_t>(bytes.data() + 8, crc(bytes.data() + 12, 12 + 16 * std::size_t(count2)));
            fs_fake::poke(block, bytes);
        } else {
            const file_segment r = records[pick(records.size())];
            auto bytes = fs_fake::peek(r.start, r.end - r.start);
            const std::uint32_t L = get<std::uint32_t>(bytes.data() + 8);
            const std::uint32_t S = get<std::uint32_t>(bytes.data() + 12);
            const std::size_t size = 48 + 16 * std::size_t(S) + L;
            // About a third of the hits fall on bytes 8 to 15, which hold L and S. The others
            // start at 16 and stop before 48 + 16 * S, so with S = 1 they reach byte 63.
            for (int n = 1 + int(pick(3)); n > 0; --n) {
                // Mostly the counts, the id and the extents.
                std::size_t at = pick(3) == 0 ? 8 + pick(8) : 16 + pick(std::min<std::size_t>(size, 48 + 16 * S) - 16);
                bytes[at] ^= static_cast<std::uint8_t>(1 + pick(255));
            }
            const std::uint32_t L2 = get<std::uint32_t>(bytes.data() + 8);
            const std::uint32_t S2 = get<std::uint32_t>(bytes.data() + 12);
            const std::size_t size2 = 48 + 16 * std::size_t(S2) + L2;
            if (fix_crc && size2 <= bytes.size())
                put<std::uint32_t>(bytes.data() + 4, crc(bytes.data() + 8, size2 - 8));
            fs_fake::poke(r.start, bytes);
        }
        int result = 0;
        std::string log = remount(&result);
        if (result == 0)
            continue;
        ++mounted;
        expect_consistent(false);
        // Still usable.
        testing::internal::CaptureStdout();
        fs.create_file("after", meta_of(1), 3);
        testing::internal::GetCapturedStdout();
        expect_consistent(false);
        // Stops at the first bad round, so that its mount log is the one shown.
        if (HasFailure()) {
            ADD_FAILURE() << log;
            return;
        }
    }
    // Without this floor, a mount that refused everything would pass with nothing checked.
    EXPECT_GT(mounted, 100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Corrupt, testing::Values(11u, 12u, 13u));

} // namespace
