// File records: the metadata layout and seek.
#include "storage/file.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Metadata, LittleEndianByteLayout)
{
    metadata m;
    // The values are chosen so that the bytes count upwards in storage order, which makes a
    // swapped or shifted field easy to spot. The sample count fills bytes 0 to 7, the frequency 8
    // to 15, the sample rate 16 to 19. The format code starts at byte 20, and attenuation and
    // monitor input are bytes 22 and 23.
    m.nsamples = 0x0807060504030201;
    m.freq = 0x100F0E0D0C0B0A09;
    m.sample_rate = 0x14131211;
    m.format = CPLX_16;
    m.atten = 0x3F;
    m.monitor_in = 1;
    std::array<unsigned char, 24> bytes{};
    store_metadata(bytes.data(), m);
    const std::array<unsigned char, 24> expect = {1,  2,  3,  4,  5,    6,    7,    8,    9, 10, 11,   12,
                                                  13, 14, 15, 16, 0x11, 0x12, 0x13, 0x14, 5, 0,  0x3F, 1};
    EXPECT_EQ(bytes, expect);
    EXPECT_EQ(load_metadata(bytes.data()), m);
}

TEST(Metadata, FormatCodes)
{
    // The code is stored in the metadata bytes, so renumbering the enumeration would change how
    // stored records are read.
    EXPECT_EQ(REAL_12, 0);
    EXPECT_EQ(REAL_16, 1);
    EXPECT_EQ(REAL_12_RAW, 2);
    EXPECT_EQ(CPLX_16, 5);
}

TEST(File, NewRecordHasNoMetadataExtent)
{
    file f;
    EXPECT_EQ(f.meta_extent, (file_segment{0, 0}));
    EXPECT_TRUE(f.segments().empty());
}

struct seek_case {
    std::string name;
    std::vector<file_segment> extents;
    std::uint64_t offset;
    // Extent index, disk block, and offset within the file, in that order.
    file_position expect;
};

void PrintTo(const seek_case& c, std::ostream* os) { *os << c.name; }

class Seek : public testing::TestWithParam<seek_case> {};

TEST_P(Seek, MapsOffset)
{
    const auto& c = GetParam();
    EXPECT_EQ(seek(c.extents, c.offset), c.expect);
}

// Extent ends are exclusive, so these hold 10 and 5 blocks, 15 in all. Offset 9 is block 109, and
// offset 10 moves on to block 200 of the second extent.
const std::vector<file_segment> two = {{100, 110}, {200, 205}};

// An offset at or past the end is clamped to the end of the last extent and the file length: 1000
// gives extent 1, block 205, offset 15. The empty extent (300, 300) holds no offset, so offset 10
// lands in extent 2. The cases near the largest u64 would expose a sum that wraps.
INSTANTIATE_TEST_SUITE_P(
    Cases, Seek,
    testing::Values(seek_case{"FirstBlock", two, 0, {0, 100, 0}}, seek_case{"LastOfFirstExtent", two, 9, {0, 109, 9}},
                    seek_case{"FirstOfSecondExtent", two, 10, {1, 200, 10}},
                    seek_case{"LastBlock", two, 14, {1, 204, 14}}, seek_case{"JustPastEnd", two, 15, {1, 205, 15}},
                    seek_case{"FarPastEnd", two, 1000, {1, 205, 15}},
                    seek_case{"LargestU64GivesLength", two, kMax, {1, 205, 15}},
                    seek_case{"SingleExtent", {{7, 8}}, 0, {0, 7, 0}},
                    seek_case{"SingleExtentPastEnd", {{7, 8}}, 1, {0, 8, 1}},
                    seek_case{"EmptyExtentSkipped", {{100, 110}, {300, 300}, {200, 205}}, 10, {2, 200, 10}},
                    seek_case{"HugeExtent", {{1, kMax}}, kMax - 2, {0, kMax - 1, kMax - 2}},
                    seek_case{"NoExtents", {}, 5, {0, 0, 0}}),
    [](const testing::TestParamInfo<seek_case>& info) { return info.param.name; });

// Against a plain expansion of the extents into their blocks.
TEST(Seek, MatchesBlockList)
{
    std::mt19937_64 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<file_segment> extents;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> blocks; // (extent, disk block)
        std::uint64_t at = 1 + rng() % 1000;
        int n = 1 + int(rng() % 6);
        for (int k = 0; k < n; ++k) {
            std::uint64_t len = rng() % 5;
            // Gaps of 0 to 49 and lengths of 0 to 4 also produce touching and empty extents, and
            // sometimes a file with no blocks at all.
            at += rng() % 50;
            extents.push_back({at, at + len});
            for (std::uint64_t b = at; b < at + len; ++b)
                blocks.emplace_back(k, b);
            at += len;
        }
        EXPECT_EQ(file_length(extents), blocks.size());
        // The three extra offsets lie past the end and must all give the same clamped position.
        for (std::uint64_t off = 0; off < blocks.size() + 3; ++off) {
            file_position p = seek(extents, off);
            if (off < blocks.size())
                EXPECT_EQ(p, (file_position{blocks[off].first, blocks[off].second, off}));
            else
                EXPECT_EQ(p, (file_position{std::uint32_t(n - 1), extents.back().end, blocks.size()}));
        }
    }
}

} // namespace
