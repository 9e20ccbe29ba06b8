/*
 * Checks the arithmetic that plans uploads and downloads, without any instrument or file. The
 * upload half covers chunk size, the limit on bytes in flight, sample counts, padding and
 * progress. The download half turns a sample range into a byte range, then into an optional
 * partial first block and a run of whole blocks. Both halves work mostly with 512-byte blocks, and
 * the edge cases are empty ranges, partial blocks and the end of the file.
 */
#include <gtest/gtest.h>

#include "plugin/core/transfer_plan.hpp"

namespace {

using namespace StreamCask::transfer;
using StreamCaskInterfaceEnums::CPLX_16;
using StreamCaskInterfaceEnums::FILE_FORMAT;
using StreamCaskInterfaceEnums::REAL_12;
using StreamCaskInterfaceEnums::REAL_12_RAW;
using StreamCaskInterfaceEnums::REAL_16;

TEST(UploadPlan, ChunksAreWholeBlocksUnder65500Bytes)
{
    // The largest multiple of the block size within 65500: 127 x 512 = 65024 and 15 x 4096 =
    // 61440.
    EXPECT_EQ(uploadChunkBytes(512), 65024u);
    EXPECT_EQ(uploadChunkBytes(4096), 61440u);
    EXPECT_EQ(uploadChunkBytes(65500), 65500u);
    EXPECT_EQ(uploadChunkBytes(1000), 65000u);
    // A block larger than the limit still goes, one per chunk.
    EXPECT_EQ(uploadChunkBytes(65536), 65536u);
    // A block size of zero yields zero instead of a division by zero.
    EXPECT_EQ(uploadChunkBytes(0), 0u);
}

TEST(UploadPlan, SixtyFourMegabytesInFlight)
{
    const std::uint32_t chunk = uploadChunkBytes(512);
    // 1032 chunks of 65024 bytes are 67104768, just under 64 MiB (67108864); one more would exceed
    // it.
    const std::uint64_t most = kMaxInFlightBytes / chunk; // 1032 chunks
    EXPECT_TRUE(uploadMaySend(chunk, most));
    EXPECT_FALSE(uploadMaySend(chunk, most + 1));
    EXPECT_TRUE(uploadMaySend(chunk, 0));
}

struct SamplesCase {
    std::uint64_t size;
    FILE_FORMAT format;
    std::uint64_t samples;
};

class UploadSamples : public ::testing::TestWithParam<SamplesCase> {};

TEST_P(UploadSamples, FromTheFileSize)
{
    EXPECT_EQ(uploadSamples(GetParam().size, GetParam().format), GetParam().samples);
}

// Twelve-bit samples take 1.5 bytes, so the count is size x 2 / 3 rounded down: 3002 bytes hold
// 2001. REAL_16 takes two bytes and CPLX_16 four, and a format value that is not known gives zero.
// For the largest size, doubling first in 64 bits would wrap.
INSTANTIATE_TEST_SUITE_P(Formats, UploadSamples,
                         ::testing::Values(SamplesCase{3000, REAL_12, 2000}, SamplesCase{3000, REAL_12_RAW, 2000},
                                           SamplesCase{3001, REAL_12, 2000}, SamplesCase{3002, REAL_12, 2001},
                                           SamplesCase{4096, CPLX_16, 1024}, SamplesCase{4099, CPLX_16, 1024},
                                           SamplesCase{4097, REAL_16, 2048}, SamplesCase{0, REAL_16, 0},
                                           SamplesCase{1000, static_cast<FILE_FORMAT>(3), 0},
                                           // No overflow for the largest sizes.
                                           SamplesCase{0xFFFFFFFFFFFFFFFFull, REAL_12, 0xAAAAAAAAAAAAAAAAull}));

TEST(UploadPlan, BlocksAndPadding)
{
    // Both functions round up to whole blocks, and zero stays zero: an empty file needs neither a
    // block nor padding.
    EXPECT_EQ(uploadBlocks(0, 512), 0u);
    EXPECT_EQ(uploadBlocks(512, 512), 1u);
    EXPECT_EQ(uploadBlocks(513, 512), 2u);
    EXPECT_EQ(paddedLength(1, 512), 512u);
    EXPECT_EQ(paddedLength(1024, 512), 1024u);
    EXPECT_EQ(paddedLength(0, 512), 0u);
}

TEST(UploadPlan, Progress)
{
    const std::uint32_t chunk = uploadChunkBytes(512); // 127 blocks
    EXPECT_DOUBLE_EQ(uploadProgress(254, 2, chunk, 512, 1000), 0.0);
    // Chunks still in flight do not count as done: 381 blocks less one chunk of 127 leaves 254 of
    // 1000. While draining, only the chunks in flight are missing from the total.
    EXPECT_DOUBLE_EQ(uploadProgress(381, 1, chunk, 512, 1000), 0.254);
    EXPECT_DOUBLE_EQ(uploadDrainProgress(0, chunk, 512, 1000), 1.0);
    EXPECT_DOUBLE_EQ(uploadDrainProgress(2, chunk, 512, 1000), 1 - 0.254);
    // An empty upload has no blocks to divide by and reports 0.
    EXPECT_DOUBLE_EQ(uploadProgress(0, 0, chunk, 512, 0), 0.0);
}

// ---- downloads -----------------------------------------------------------------------

struct DownloadCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    FILE_FORMAT format;
    // Sample numbers, with stop not included.
    std::uint64_t start, stop;
    bool volts;
    // Size of the file in blocks, which caps the expected asyncCount.
    std::uint64_t fileBlocks;
    DownloadPlan expected;
};

class Download : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(Download, Plan)
{
    const DownloadCase& c = GetParam();
    const DownloadPlan p = planDownload(c.format, c.start, c.stop, c.volts, 512, c.fileBlocks);
    const DownloadPlan& e = c.expected;
    EXPECT_EQ(p.first, e.first);
    EXPECT_EQ(p.length, e.length);
    EXPECT_EQ(p.sinkTotal, e.sinkTotal);
    EXPECT_EQ(p.head, e.head);
    EXPECT_EQ(p.headBlock, e.headBlock);
    EXPECT_EQ(p.headOffset, e.headOffset);
    EXPECT_EQ(p.asyncBlock, e.asyncBlock);
    EXPECT_EQ(p.asyncCount, e.asyncCount);
}

// Fills DownloadPlan by position, so the arguments must follow the order of its fields; several
// share a type, and a swap would still compile.
DownloadPlan plan(std::uint64_t first, std::uint64_t length, std::uint64_t sink, bool head, std::uint64_t headBlock,
                  std::uint32_t headOffset, std::uint64_t asyncBlock, std::uint32_t asyncCount)
{
    return DownloadPlan{first, length, sink, head, headBlock, headOffset, asyncBlock, asyncCount};
}

// UnalignedHead, traced: samples 100 to 1000 at four bytes are bytes 400 to 4000. The head takes
// the 112 bytes left in block 0, and the other 3488 need seven whole blocks from block 1. Without
// Volts, 12-bit positions round down to an even sample, so sample 7 starts at byte 9. An empty
// range still gets its head fields from the start, but a length and block count of zero.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Download,
    ::testing::Values(
        // Samples [1, 5) of a 12-bit file are bytes 0...5 (samples 0...3).
        DownloadCase{"TwelveBitRoundsDown", REAL_12, 1, 5, false, 100, plan(0, 6, 6, false, 0, 0, 0, 1)},
        DownloadCase{"BlockBoundaryHasNoHead", REAL_16, 256, 1280, false, 100,
                     plan(512, 2048, 2048, false, 0, 0, 1, 4)},
        DownloadCase{"UnalignedHead", CPLX_16, 100, 1000, false, 100, plan(400, 3600, 3600, true, 0, 400, 1, 7)},
        DownloadCase{"RangeInsideTheHead", REAL_16, 10, 20, false, 100, plan(20, 20, 20, true, 0, 20, 1, 0)},
        // Volts: one float per sample, 60 bytes (40 samples) more read.
        DownloadCase{"Volts", REAL_12_RAW, 0, 10000, true, 100, plan(0, 15060, 40000, false, 0, 0, 0, 30)},
        DownloadCase{"VoltsPastTheHead", REAL_12_RAW, 336, 340, true, 100, plan(504, 66, 16, true, 0, 504, 1, 1)},
        // The range ends at the end of a 30-block file: the 60 bytes past it
        // are not asked for.
        DownloadCase{"VoltsAtTheEndOfTheFile", REAL_12_RAW, 0, 10240, true, 30,
                     plan(0, 15420, 40960, false, 0, 0, 0, 30)},
        DownloadCase{"VoltsHeadAtTheEndOfTheFile", REAL_12_RAW, 10238, 10240, true, 30,
                     plan(15357, 63, 8, true, 29, 509, 30, 0)},
        DownloadCase{"StopBeforeStart", REAL_16, 50, 10, false, 100, plan(100, 0, 0, true, 0, 100, 1, 0)},
        DownloadCase{"Empty", REAL_12, 7, 7, false, 100, plan(9, 0, 0, true, 0, 9, 1, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
