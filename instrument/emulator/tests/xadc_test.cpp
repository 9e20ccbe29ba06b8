/*
 * Drives the emulated XADC through the register page at kDevCfgAddress and compares the words that
 * come back with the model's own sensor values. Results are pipelined: a command's answer arrives
 * with the following command, so reads run one step behind and a sequence needs one extra command
 * at its end. The fixture's tests call make() first and, before sending commands, reset(), which
 * empties the queues and the held result.
 */
#include <chrono>
#include <cmath>
#include <deque>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "emulator/devcfg.hpp"
#include "emulator/xadc.hpp"
#include "instrument_fixture.hpp"

namespace {

// The device program's conversions.
int to_celsius(std::uint32_t word) { return static_cast<int>(std::floor((word >> 4) * 503.975 / 4096 - 273.15)); }
// Integer division drops the fraction: code 1365 gives 999.76 and reads as 999, while 1366 reads
// as 1000.
int to_millivolts(std::uint32_t word) { return static_cast<int>((word >> 4) * 3000 / 4096); }

// Nom, Min, Max addresses in the program's order.
constexpr std::uint32_t kAddresses[21] = {0x00, 0x24, 0x20, 0x02, 0x26, 0x22, 0x06, 0x27, 0x23, 0x01, 0x25,
                                          0x21, 0x0F, 0x2E, 0x2A, 0x0E, 0x2D, 0x29, 0x0D, 0x2C, 0x28};

} // namespace

class XadcTest : public InstrumentTest {
protected:
    emu::RegisterModel& page() { return window(emu::kDevCfgAddress); }

    // The first write empties the queues; the second must release the reset bit, because Xadc
    // drops commands while it is set. Control bits outside these masks are kept.
    void reset()
    {
        page().write(devcfg::XADC_MCTL, page().read(devcfg::XADC_MCTL) | xadc::kMctlReset);
        page().write(devcfg::XADC_MCTL, page().read(devcfg::XADC_MCTL) & ~0x11u);
    }

    // One pipelined transaction: write, wait for a result, read it.
    bool transact(std::uint32_t command, std::uint32_t* result)
    {
        // The bounded poll turns an interface that never answers into a false return instead of a
        // hang.
        for (int i = 0; i < 10000 && (page().read(devcfg::XADC_MSTS) & xadc::kMstsCommandFull); ++i) {
        }
        if (page().read(devcfg::XADC_MSTS) & xadc::kMstsCommandFull)
            return false;
        page().write(devcfg::XADC_WR, command);
        for (int i = 0; i < 10000 && (page().read(devcfg::XADC_MSTS) & xadc::kMstsReadEmpty); ++i) {
        }
        if (page().read(devcfg::XADC_MSTS) & xadc::kMstsReadEmpty)
            return false;
        *result = page().read(devcfg::XADC_RD);
        return true;
    }

    // The program's 21-value read: each result belongs to the command before.
    bool stats(std::uint32_t (&out)[21])
    {
        std::uint32_t word = 0;
        // Result i - 1 arrives with command i, so the first word read belongs to earlier traffic
        // (0 after a reset) and is discarded. out[3], for address 0x02, is read while sending
        // 0x26.
        for (int i = 0; i < 21; ++i) {
            if (!transact(xadc::read_command(kAddresses[i]), &word))
                return false;
            if (i > 0)
                out[i - 1] = word;
        }
        // A no-operation word pushes out the last address's result; without it out[20] would have
        // no value to take.
        if (!transact(0, &word))
            return false;
        out[20] = word;
        return true;
    }
};

TEST(XadcConversion, RawValuesDecodeToTheWholeUnit)
{
    // The value -40 relies on floor, since a cast alone would round negative readings towards
    // zero.
    for (int t : {-40, 0, 33, 45, 79, 80, 81, 85, 125})
        EXPECT_EQ(to_celsius(emu::xadc::raw_temperature(t)), t) << t;
    for (int mv : {0, 999, 1000, 1350, 1800, 2999})
        EXPECT_EQ(to_millivolts(emu::xadc::raw_supply(mv)), mv) << mv;
    // The code is 0x9C0, or 2496, which is about 33.96 degrees; floor makes it 33.
    EXPECT_EQ(to_celsius(0x9C00), 33);
    EXPECT_EQ(to_millivolts(1365 << 4), 999);
}

TEST_F(XadcTest, PipelineReturnsEachResultWithTheNextCommand)
{
    make("die_temperature = 52\n");
    reset();
    std::uint32_t values[21];
    ASSERT_TRUE(stats(values));
    auto& x = dynamic_cast<emu::DevCfg&>(page()).xadc();
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(values[i], x.sensor(kAddresses[i])) << "value " << i;
    EXPECT_EQ(to_celsius(values[0]), 52);
    EXPECT_EQ(to_millivolts(values[3]), 1800);  // VccAux
    EXPECT_EQ(to_millivolts(values[9]), 1000);  // VccInt
    EXPECT_EQ(to_millivolts(values[12]), 1350); // VccOddr
    // Group s holds nominal, minimum and maximum at 3s, 3s + 1 and 3s + 2. Group 0 is the
    // temperature, so the loop starts at 1.
    for (int s = 1; s < 7; ++s) {
        EXPECT_LE(values[3 * s + 1], values[3 * s]) << "min <= nominal";
        EXPECT_GE(values[3 * s + 2], values[3 * s]) << "max >= nominal";
    }
    EXPECT_TRUE(page().read(devcfg::XADC_MSTS) & xadc::kMstsReadEmpty) << "nothing left over";
}

TEST_F(XadcTest, ResultsQueueInOrderAndResetEmptiesThem)
{
    make();
    reset();
    auto& x = dynamic_cast<emu::DevCfg&>(page()).xadc();
    page().write(devcfg::XADC_WR, xadc::read_command(0x02));
    page().write(devcfg::XADC_WR, xadc::read_command(0x0F));
    // Three commands give three results: the initial 0, then the words for 0x02 and 0x0F. This
    // no-operation's own result is still held back.
    page().write(devcfg::XADC_WR, 0);
    EXPECT_EQ((page().read(devcfg::XADC_MSTS) >> 12) & 0xF, 3u) << "read FIFO level";
    EXPECT_EQ(page().read(devcfg::XADC_RD), 0u) << "nothing came before the first command";
    EXPECT_EQ(page().read(devcfg::XADC_RD), x.sensor(0x02));
    EXPECT_EQ(page().read(devcfg::XADC_RD), x.sensor(0x0F));
    EXPECT_TRUE(page().read(devcfg::XADC_MSTS) & xadc::kMstsReadEmpty);

    page().write(devcfg::XADC_WR, xadc::read_command(0x00));
    page().write(devcfg::XADC_WR, xadc::read_command(0x01));
    // Two results are queued and the one for 0x01 is still held back. The reset has to discard all
    // three; a surviving held result would appear in the last read below.
    reset();
    EXPECT_TRUE(page().read(devcfg::XADC_MSTS) & xadc::kMstsReadEmpty);
    // After a reset the pipeline starts again: the next result is the empty one.
    page().write(devcfg::XADC_WR, 0);
    EXPECT_EQ(page().read(devcfg::XADC_RD), 0u);
}

// Random traffic against a small model of the pipeline.
TEST_F(XadcTest, MatchesAReferenceModelUnderRandomTraffic)
{
    make();
    reset();
    auto& x = dynamic_cast<emu::DevCfg&>(page()).xadc();
    // The deque mirrors the queued results, and previous the one still held back. The fixed seed
    // makes a failing step repeatable.
    std::deque<std::uint32_t> fifo;
    std::uint32_t previous = 0;
    std::mt19937 random(7);
    for (int step = 0; step < 5000; ++step) {
        int op = static_cast<int>(random() % 10);
        if (op < 5) {
            std::uint32_t reg = kAddresses[random() % 21];
            // A full queue loses the pushed result, but the command still runs and replaces the
            // held one.
            if (fifo.size() < xadc::kFifoDepth)
                fifo.push_back(previous);
            previous = x.sensor(reg);
            page().write(devcfg::XADC_WR, xadc::read_command(reg));
        } else if (op < 9) {
            std::uint32_t expected = fifo.empty() ? 0 : fifo.front();
            if (!fifo.empty())
                fifo.pop_front();
            ASSERT_EQ(page().read(devcfg::XADC_RD), expected) << "step " << step;
        } else if (random() % 20 == 0) {
            // Reached in about one step of 200, so roughly 25 times in the run. Writes outnumber
            // reads five to four, which lets the queue grow between resets.
            reset();
            fifo.clear();
            previous = 0;
        }
        std::uint32_t msts = page().read(devcfg::XADC_MSTS);
        ASSERT_EQ(bool(msts & xadc::kMstsReadEmpty), fifo.empty());
        ASSERT_EQ((msts >> 12) & 0xF, fifo.size());
        // Commands run as soon as they are written here, so none wait in the command queue.
        ASSERT_FALSE(msts & xadc::kMstsCommandFull);
    }
}

TEST_F(XadcTest, DeadInterfaceNeverFillsTheReadFifo)
{
    make("xadc = dead\n");
    reset();
    std::uint32_t values[21];
    EXPECT_FALSE(stats(values));
    // The stats() call gave up after its first command, so these twenty are what fills the command
    // queue; words beyond its depth are dropped.
    for (int i = 0; i < 20; ++i)
        page().write(devcfg::XADC_WR, xadc::read_command(0));
    std::uint32_t msts = page().read(devcfg::XADC_MSTS);
    EXPECT_TRUE(msts & xadc::kMstsReadEmpty);
    EXPECT_TRUE(msts & xadc::kMstsCommandFull);
    // A reset empties the stuck commands; it still never answers.
    reset();
    EXPECT_FALSE(page().read(devcfg::XADC_MSTS) & xadc::kMstsCommandFull);
    std::uint32_t word = 0;
    EXPECT_FALSE(transact(xadc::read_command(0), &word));
}

TEST_F(XadcTest, DieTemperatureFollowsTheConfFileLive)
{
    make("die_temperature = 45\n");
    reset();
    auto& x = dynamic_cast<emu::DevCfg&>(page()).xadc();
    ASSERT_EQ(to_celsius(x.sensor(0x00)), 45);

    auto conf = dir() / "emulator.conf";
    auto stamp = std::filesystem::last_write_time(conf);
    write_text(conf, "die_temperature = 91\n");
    // Moving the time two seconds on keeps the rewrite distinguishable even where file times are
    // coarse.
    std::filesystem::last_write_time(conf, stamp + std::chrono::seconds(2));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int t = 45;
    // Each poll also feeds the reading into the recorded extremes, so the maximum checked below
    // has already followed.
    while (std::chrono::steady_clock::now() < deadline && (t = to_celsius(x.sensor(0x00))) != 91)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t, 91);
    EXPECT_EQ(to_celsius(x.sensor(0x20)), 91) << "max follows";
    EXPECT_EQ(to_celsius(x.sensor(0x24)), 45) << "min keeps the lowest seen";
}

TEST_F(XadcTest, ConfigurationRegistersStoredAndMctrlReportsTheDesign)
{
    make();
    page().write(devcfg::XADC_MASK, 0xFFFFFFFF);
    page().write(devcfg::XADC_CFG, 0x80013114);
    EXPECT_EQ(page().read(devcfg::XADC_MASK), 0xFFFFFFFFu);
    EXPECT_EQ(page().read(devcfg::XADC_CFG), 0x80013114u);
    EXPECT_EQ(page().read(devcfg::MCTRL) & devcfg::kMctrlConfigured, 0u);
    // A register write must leave the bit clear; set_design() raises it, even with a default
    // BitstreamInfo.
    page().write(devcfg::MCTRL, devcfg::kMctrlConfigured);
    EXPECT_EQ(page().read(devcfg::MCTRL) & devcfg::kMctrlConfigured, 0u) << "bit 8 is read-only";
    instrument().set_design(emu::BitstreamInfo{});
    EXPECT_NE(page().read(devcfg::MCTRL) & devcfg::kMctrlConfigured, 0u);
}
