// The sample source's own overruns: what its clock could not produce in
// time is counted, and nothing else. Driven by a model clock, so the counts
// are exact whatever the host machine's speed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/rx_source.hpp"
#include "emulator/rx_source_rings.hpp"
#include "emulator/sample_clock.hpp"
#include "instrument_fixture.hpp"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct ClockCase {
    const char* name;
    double rate;
    std::vector<microseconds> times; // elapsed at each step
    std::uint64_t max_step;
    std::uint64_t lost;
};

class SampleClockSteps : public testing::TestWithParam<ClockCase> {};

// Every sample due is either produced or lost, in pairs; only a step of more
// than max_step loses, and exactly the excess.
TEST_P(SampleClockSteps, LosesExactlyWhatExceedsAStep)
{
    const auto& c = GetParam();
    emu::SampleClock clock(c.rate);
    std::uint64_t produced = 0, lost = 0;
    for (auto t : c.times) {
        emu::SampleClock::Step s = clock.advance(t, c.max_step);
        EXPECT_LE(s.produce, c.max_step);
        EXPECT_EQ(s.produce % 2, 0u);
        EXPECT_EQ(s.lost % 2, 0u);
        EXPECT_TRUE(s.lost == 0 || s.produce == c.max_step) << "only a full step loses";
        produced += s.produce;
        lost += s.lost;
    }
    const double seconds = std::chrono::duration<double>(*std::max_element(c.times.begin(), c.times.end())).count();
    const std::uint64_t due = static_cast<std::uint64_t>(seconds * c.rate) & ~std::uint64_t(1);
    EXPECT_EQ(produced + lost, due);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(clock.lost(), c.lost);
}

std::vector<microseconds> every_ms(int from, int to)
{
    std::vector<microseconds> t;
    for (int ms = from; ms <= to; ++ms)
        t.push_back(milliseconds(ms));
    return t;
}

std::vector<microseconds> joined(std::vector<microseconds> a, const std::vector<microseconds>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SampleClockSteps,
    testing::Values(
        ClockCase{"on_time", 1e6, every_ms(1, 100), 20000, 0},
        ClockCase{"late_within_a_step", 1e6, {milliseconds(5), milliseconds(25)}, 20000, 0},
        ClockCase{"one_long_stall", 1e6, joined({milliseconds(10), milliseconds(100)}, every_ms(101, 120)), 20000,
                  70000},
        ClockCase{"two_stalls", 1e6, {milliseconds(50), milliseconds(51), milliseconds(90)}, 20000, 30000 + 19000},
        ClockCase{"odd_sample_counts", 3333, every_ms(1, 1000), 20000, 0},
        ClockCase{"time_standing_still", 1e6, {milliseconds(3), milliseconds(3), milliseconds(2)}, 20000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The rings on a model clock: the counter source, a small ring (a quarter
// of it, 20000 samples, is the most one step writes).
class PacedRings : public InstrumentTest {
protected:
    static constexpr std::uint32_t kRxStart = emu::SampleRings::kRxStart;
    static constexpr std::uint32_t kLength = 3 * 40000;

    emu::SampleRings& rings()
    {
        if (!rings_) {
            make("rx_source = counter\nsample_rate = 1e6\n");
            rings_ = std::make_unique<emu::SampleRings>(instrument(), emu::SampleRings::Pacing::Manual);
            rings_->write(fpga::RX_END, kRxStart + kLength);
            rings_->write(fpga::RX_ADDR, kRxStart);
        }
        return *rings_;
    }
    void TearDown() override
    {
        rings_.reset();
        InstrumentTest::TearDown();
    }
    std::uint32_t write_offset() { return *rings().read(fpga::RX_ADDR) - kRxStart; }
    // The samples in the ring at [from, to) (byte offsets, to > from).
    std::vector<std::int16_t> samples(std::uint32_t from, std::uint32_t to)
    {
        auto* ring = static_cast<const std::uint8_t*>(instrument().memory().to_virt(kRxStart, kLength));
        std::vector<std::int16_t> out;
        emu::unpack12(ring + from, to - from, out);
        return out;
    }

    std::unique_ptr<emu::SampleRings> rings_;
};

TEST_F(PacedRings, FollowingTheClockLosesNothing)
{
    for (int ms = 1; ms <= 60; ++ms)
        rings().advance_clock(milliseconds(ms));
    EXPECT_EQ(rings().source_overruns(), 0u);
    EXPECT_EQ(rings().samples_written(), 60000u);
    EXPECT_EQ(write_offset(), 90000u);
    auto s = samples(0, 90000);
    for (std::size_t i = 0; i < s.size(); ++i)
        ASSERT_EQ(s[i], emu::counter_sample(i)) << "sample " << i;
    EXPECT_EQ(rings().overruns(), 0u);
}

TEST_F(PacedRings, FallingBehindCountsWhatWasDroppedAsTheSourcesOwn)
{
    rings().advance_clock(milliseconds(10));
    // 90 ms late: 90000 samples due, a quarter ring written, the rest lost.
    rings().advance_clock(milliseconds(100));
    EXPECT_EQ(rings().source_overruns(), 70000u);
    EXPECT_EQ(rings().samples_written(), 30000u);
    EXPECT_EQ(write_offset(), 45000u);
    // What was written follows on: the loss is not hidden in the data but
    // counted, and it is not the reader's (no read has been reported).
    auto s = samples(0, 45000);
    for (std::size_t i = 0; i < s.size(); ++i)
        ASSERT_EQ(s[i], emu::counter_sample(i)) << "sample " << i;
    EXPECT_EQ(rings().overruns(), 0u);
    // Back on time: nothing more is lost.
    for (int ms = 101; ms <= 130; ++ms)
        rings().advance_clock(milliseconds(ms));
    EXPECT_EQ(rings().source_overruns(), 70000u);
    EXPECT_EQ(rings().samples_written(), 60000u);
}

TEST_F(PacedRings, AReaderThatKeepsUpSeesNeitherCount)
{
    // The SSD's reports follow the writer a millisecond behind, over laps.
    std::uint32_t read = 0;
    for (int ms = 1; ms <= 300; ++ms) {
        rings().advance_clock(milliseconds(ms));
        const std::uint32_t w = write_offset();
        if (w < read) {
            rings().note_device_read(kRxStart + read, kLength - read);
            read = 0;
        }
        if (w > read) {
            rings().note_device_read(kRxStart + read, w - read);
            read = w;
        }
    }
    EXPECT_EQ(rings().overruns(), 0u);
    EXPECT_EQ(rings().source_overruns(), 0u);
}

} // namespace
