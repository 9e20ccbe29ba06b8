/*
 * Checks that the text form of an emulated bitstream survives a round trip, packs into the
 * expected register words and is refused when malformed. The first tests fill a BitstreamInfo by
 * hand and compare it with what make_bitstream and parse_bitstream give back, or with its packed
 * words. The parameterised suite feeds broken texts straight to the parser, which reports failure
 * through an empty optional, not an exception.
 */
#include <gtest/gtest.h>

#include "emulator/bitstream.hpp"

using emu::BitstreamInfo;
using emu::parse_bitstream;

TEST(Bitstream, RoundTrip)
{
    BitstreamInfo info;
    info.version[0] = 1, info.version[1] = 2, info.version[2] = 3, info.version[3] = 4;
    info.year = 2019, info.month = 6, info.day = 11;
    info.hour = 23, info.minute = 5, info.second = 59;
    auto parsed = parse_bitstream(emu::make_bitstream(info));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, info);
}

TEST(Bitstream, RegisterWords)
{
    BitstreamInfo info;
    info.version[0] = 1, info.version[1] = 2, info.version[2] = 3, info.version[3] = 4;
    info.year = 2019, info.month = 6, info.day = 11;
    info.hour = 14, info.minute = 30, info.second = 7;
    EXPECT_EQ(info.version_word(), 0x01020304u);
    // Shifts bind tighter than |, so the year fills the low half, the month bits 16 to 23 and the
    // day bits 24 to 31: 2019-06-11 gives 0x0B0607E3.
    EXPECT_EQ(info.date_word(), 2019u | 6u << 16 | 11u << 24);
    // 14:30:07 gives 0x000E1E07, with the second in the lowest byte.
    EXPECT_EQ(info.time_word(), 14u << 16 | 30u << 8 | 7u);
}

TEST(Bitstream, CommentsBlankLinesAndCrLf)
{
    // The keys come in another order than in the other texts, so the parser may not depend on
    // their position.
    auto parsed = parse_bitstream("TESSIV30-EMULATED-BITSTREAM 1\r\n# built by hand\r\n\r\n"
                                  "time = 01:02:03\r\nversion = 9.8.7.6\r\ndate = 2030-12-31\r\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version_word(), 0x09080706u);
    EXPECT_EQ(parsed->day, 31);
    EXPECT_EQ(parsed->second, 3);
}

class BadBitstream : public testing::TestWithParam<const char*> {};

TEST_P(BadBitstream, IsRejected) { EXPECT_FALSE(parse_bitstream(GetParam()).has_value()) << GetParam(); }

// Joined to the row by literal concatenation; a valid first line leaves the row's own defect as
// the reason for rejection.
#define HEAD "TESSIV30-EMULATED-BITSTREAM 1\n"
INSTANTIATE_TEST_SUITE_P(
    Table, BadBitstream,
    testing::Values("", "\x01\x02 garbage", "TESSIV30-EMULATED-BITSTREAM 2\nversion = 1.0.0.0\n",
                    HEAD "version = 1.0.0.0\ndate = 2024-01-01\n",                         // no time
                    HEAD "version = 1.0.0\ndate = 2024-01-01\ntime = 00:00:00\n",          // three fields
                    HEAD "version = 1.0.0.256\ndate = 2024-01-01\ntime = 00:00:00\n",      // byte overflow
                    HEAD "version = 1.0.0.0\ndate = 2024-13-01\ntime = 00:00:00\n",        // month 13
                    HEAD "version = 1.0.0.0\ndate = 2024-01-00\ntime = 00:00:00\n",        // day 0
                    HEAD "version = 1.0.0.0\ndate = 2024-01-01\ntime = 24:00:00\n",        // hour 24
                    HEAD "version = 1.0.0.0\ndate = 2024-01-01\ntime = 00:00:00\nx = 1\n", // unknown key
                    HEAD "version = 1.0.0.0\nversion = 1.0.0.0\ndate = 2024-01-01\ntime = 00:00:00\n",
                    HEAD "version = -1.0.0.0\ndate = 2024-01-01\ntime = 00:00:00\n",
                    HEAD "version 1.0.0.0\ndate = 2024-01-01\ntime = 00:00:00\n"));
#undef HEAD
