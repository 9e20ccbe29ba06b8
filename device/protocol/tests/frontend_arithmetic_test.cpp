// The arithmetic behind TX_SETUP, the AGC step and the snapshot position.
#include <cmath>

#include <gtest/gtest.h>

#include "protocol/frontend_commands.hpp"
#include "protocol/reports.hpp"

namespace {

struct atten_case {
    // Divided by 100 before the call: 621 means 6.21 dBm.
    std::int32_t power; // 0.01 dBm
    int step;
    unsigned coarse, fine;
};

void PrintTo(const atten_case& c, std::ostream* os) { *os << c.power; }

class TxAttenuation : public testing::TestWithParam<atten_case> {};

// In each row below step equals 12 * coarse + fine; for -27 dBm that is 66 = 12 + 54. The two
// bounds hold the parts to 2 and 6 bits.
TEST_P(TxAttenuation, SplitsIntoCoarseAndFineSteps)
{
    const auto& c = GetParam();
    tx_attenuation a = tx_attenuation_for(static_cast<float>(c.power / 100.0));
    EXPECT_EQ(a.step, c.step);
    EXPECT_EQ(a.coarse, c.coarse);
    EXPECT_EQ(a.fine, c.fine);
    EXPECT_LE(a.fine, 63u);
    EXPECT_LE(a.coarse, 3u);
}

// The step is the distance below 6.21 dBm in half dB, rounded down and held to 0..99. -43.00 dBm
// is 49.21 dB down, giving 98.42 and so 98; -50.00 dBm would give 112.
INSTANTIATE_TEST_SUITE_P(Powers, TxAttenuation,
                         testing::Values(atten_case{621, 0, 0, 0},     // full power
                                         atten_case{1000, 0, 0, 0},    // above full power
                                         atten_case{571, 1, 0, 1},     // one half-dB step
                                         atten_case{-2000, 52, 0, 52}, // floor(52.42)
                                         atten_case{-2050, 53, 0, 53}, atten_case{-2700, 66, 1, 54},
                                         atten_case{-4300, 98, 3, 62}, // last unclamped step
                                         atten_case{-4350, 99, 3, 63}, atten_case{-5000, 99, 3, 63})); // clamped

TEST(TxScale, FollowsPowerOffsetAndGain)
{
    // Receives the level factor, without the digital gain, from each call.
    float h = 0;
    // At P + C = 7.21 dB the level factor is 1: scale 156.
    EXPECT_EQ(tx_scale_for(6.21f, 1.0f, 0, &h), 156);
    EXPECT_FLOAT_EQ(h, 1.0f);
    // 20 dB less power: a tenth.
    EXPECT_EQ(tx_scale_for(-13.79f, 1.0f, 0, &h), 15);
    // 156 * 0.1 is 15.6 and the scale is 15, so the fraction is cut off, not rounded.
    EXPECT_NEAR(h, 0.1f, 1e-6);
    // 6 dB digital gain multiplies the scale by 10^0.3.
    std::int32_t plain = tx_scale_for(6.0f, 1.0f, 0, &h);
    // The gain is in hundredths of a dB, so 600 is 6 dB.
    std::int32_t gained = tx_scale_for(6.0f, 1.0f, 600, &h);
    // Uses h as the second call left it. The product is taken in float first and widened
    // afterwards, since a different rounding could move the truncated result by one.
    double expected = std::trunc(double(h * 156.0f) * std::pow(10.0, 0.3));
    EXPECT_EQ(gained, std::int32_t(expected));
    // The tolerance is needed because both scales lost their fractions: about 303 / 152 instead of
    // 1.995.
    EXPECT_NEAR(double(gained) / plain, 1.995, 0.02);
    // Absurd requests saturate.
    EXPECT_EQ(tx_scale_for(2e7f, 0.0f, 0, &h), 2147483647);
}

struct agc_case {
    const char* name;
    unsigned atten;
    std::uint32_t peak;
    bool window_over;
    unsigned next;
    bool new_window;
};

void PrintTo(const agc_case& c, std::ostream* os) { *os << c.name; }

class AgcStep : public testing::TestWithParam<agc_case> {};

TEST_P(AgcStep, ChoosesTheNextAttenuation)
{
    const auto& c = GetParam();
    // Starts as the opposite of the expected value, so a case passes only if agc_next writes the
    // flag itself.
    bool new_window = !c.new_window;
    EXPECT_EQ(agc_next(c.atten, c.peak, c.window_over, &new_window), c.next);
    EXPECT_EQ(new_window, c.new_window);
}

// A peak above 1024 adds 12 at once and starts a new window. Otherwise nothing changes until the
// window is over; then 40 * log10(peak / 512) is added, the fraction dropped and the result held
// to 0..63. A peak of 0 has no finite logarithm and must end at 0.
INSTANTIATE_TEST_SUITE_P(Cases, AgcStep,
                         testing::Values(agc_case{"overload", 20, 2000, false, 32, true},
                                         agc_case{"overload_at_window_end", 20, 2000, true, 32, true},
                                         agc_case{"overload_near_top", 60, 1025, false, 63, true},
                                         agc_case{"threshold_is_not_overload", 20, 1024, false, 20, false},
                                         agc_case{"window_running", 20, 256, false, 20, false},
                                         agc_case{"quiet_window", 20, 256, true, 7, true}, // 20 - 12.04
                                         agc_case{"on_target", 20, 512, true, 20, true},
                                         agc_case{"loud_window", 20, 1000, true, 31, true}, // 20 + 11.63
                                         agc_case{"silence", 20, 0, true, 0, true},
                                         agc_case{"down_to_zero", 3, 300, true, 0, true},  // 3 - 9.3
                                         agc_case{"top_clamps", 60, 1024, true, 63, true}, // 60 + 12.04
                                         agc_case{"sixty_two_stays", 50, 1000, true, 61, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct snapshot_case {
    const char* name;
    // The writer's absolute address, while offset counts from the start of the ring.
    std::uint32_t w;
    std::uint32_t offset;
};

void PrintTo(const snapshot_case& c, std::ostream* os) { *os << c.name; }

class Snapshot : public testing::TestWithParam<snapshot_case> {};

TEST_P(Snapshot, SitsSixtyFourKiBBehindTheWriter)
{
    const auto& c = GetParam();
    std::uint32_t o = snapshot_offset(c.w);
    EXPECT_EQ(o, c.offset);
    // Offsets are multiples of 3, and the whole block must end inside the ring without wrapping.
    EXPECT_EQ(o % 3, 0u);
    EXPECT_LE(o + kSnapshotBytes, 0x3FFFC00u);
}

constexpr std::uint32_t kStart = 0x38000000;
constexpr std::uint32_t kLength = 0x3FFFC00;

// A writer less than 0x10000 into the ring puts the position near the ring's end. At 600 bytes
// short it would be kLength - 600, which is pulled back to kLength - 1536. A writer at kStart and
// one at kStart + kLength give the same offset.
INSTANTIATE_TEST_SUITE_P(Positions, Snapshot,
                         testing::Values(snapshot_case{"ring_start", kStart, (kLength - 0x10000) / 3 * 3},
                                         snapshot_case{"rounds_down", kStart + 0x10001, 0},
                                         snapshot_case{"exact", kStart + 0x10000 + 3000, 3000},
                                         snapshot_case{"too_close_to_the_end", kStart + 0x10000 - 600, kLength - 1536},
                                         snapshot_case{"ring_end", kStart + kLength, (kLength - 0x10000) / 3 * 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
