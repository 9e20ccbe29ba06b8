// The chip drivers in-process against the emulated FPGA block and its SPI
// chips: the words each chip receives, the lock and handshake paths.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rf/rf.hpp"
#include "rf/spi.hpp"
#include "rf_test.hpp"

namespace {

using emu::SpiChipId;
using rf_test::ChipBench;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs the drivers against an emulated board that logs the words each chip receives, together with
// the CONTROL value at that moment. A test describes the board in a short configuration text,
// calls the drivers, then compares the word list, the console text and the control bits. Literal
// words and bit positions are used here instead of the driver's tables, so a change to a table
// shows up as a failure. The driver globals live as long as the process, so they are shared
// between tests.
constexpr std::uint32_t kInternalRef = 1u << 30;

// The 17 words of one programming pass: reset, eleven common words, two that depend on the
// reference, and three closing words.
std::vector<std::uint32_t> clock_sequence(bool external)
{
    return {0x00000017,
            0x01030200,
            0x01630401,
            0x016A2802,
            0x01030403,
            0x01810404,
            0x00000005,
            0x08000076,
            0x00000007,
            0x00000008,
            0x00A22A09,
            0x2150000A,
            external ? 0x006509FBu : 0x006509DBu,
            external ? 0xE005008Cu : 0xD005004Cu,
            0x0A24002D,
            0x0217001E,
            0x1880032F};
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each test gets its own bench and calls make before any driver, with settings for the case it
// needs.
class Drivers : public testing::Test {
protected:
    ChipBench bench;
};

TEST_F(Drivers, ExternalReferenceIsUsedWhenPresent)
{
    bench.make("ext_ref = yes\n");
    CaptureStdout();
    EXPECT_EQ(ClkGenInit(), 1);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(UseExtClk, 1);
    // The comparison covers the whole list, so a second pass for the internal oscillator would
    // fail it.
    EXPECT_EQ(bench.words(SpiChipId::ClkGen), clock_sequence(true));
    EXPECT_TRUE(bench.block().spi().clkgen_on_external());
    EXPECT_EQ(out, "Clock generation programmed for external clock\r\n"
                   "Clock found on external clock input\r\n"
                   "Clock generation chip PLLs locked\r\n");
    EXPECT_EQ(bench.block().control() & kInternalRef, 0u);
}

TEST_F(Drivers, LostReferenceFallsBackToTheInternalOscillatorWithTwoSequences)
{
    bench.make("ext_ref = no\n");
    CaptureStdout();
    EXPECT_EQ(ClkGenInit(), 1);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(UseExtClk, 0);
    auto words = bench.block().spi().words(SpiChipId::ClkGen);
    // Two passes of 17 words: the external attempt is sent in full before the lost reference is
    // noticed.
    ASSERT_EQ(words.size(), 34u);
    auto first = clock_sequence(true), second = clock_sequence(false);
    for (std::size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(words[i].word, first[i]) << i;
        EXPECT_EQ(words[i].control & kInternalRef, 0u) << i;
        EXPECT_EQ(words[17 + i].word, second[i]) << i;
        // The select bit is already set at word 17, the reset of the second pass, which shows that
        // CONTROL changes before the chip is programmed again.
        EXPECT_EQ(words[17 + i].control & kInternalRef, kInternalRef) << i;
    }
    EXPECT_EQ(out, "Clock generation programmed for external clock\r\n"
                   "Loss of clock on external clock input\r\n"
                   "Clock generation programmed for internal clock\r\n"
                   "Clock generation chip PLLs locked\r\n");
}

TEST_F(Drivers, ClockThatNeverLocksTriesBothReferencesAndFails)
{
    // The reference is present but the PLLs stay unlocked, which is the other way into the
    // internal pass. Each failed wait sleeps 100 times 10 ms, so this test takes at least 2 s.
    bench.make("ext_ref = yes\nclkgen_lock = never\n");
    CaptureStdout();
    EXPECT_EQ(ClkGenInit(), 0);
    std::string out = GetCapturedStdout();
    // UseExtClk stays 0 after a total failure, since the internal oscillator was tried last.
    EXPECT_EQ(UseExtClk, 0);
    EXPECT_EQ(bench.words(SpiChipId::ClkGen).size(), 34u);
    EXPECT_EQ(count(out, "Failed to lock clock generation chip PLLs\r\n"), 2u);
    EXPECT_EQ(count(out, "PLLs locked"), 0u);
}

TEST_F(Drivers, ClockPowerDownSendsItsWordAndReleasesTheReferenceSelect)
{
    bench.make();
    CaptureStdout();
    ClkGenInit();
    GetCapturedStdout();
    // The default bench ends on the internal oscillator. Without this check the test could pass
    // with the bit never having been set.
    ASSERT_NE(bench.block().control() & kInternalRef, 0u);
    ClkGenPD();
    EXPECT_EQ(bench.words(SpiChipId::ClkGen).back(), 0x0A26002Du);
    EXPECT_EQ(bench.block().control() & kInternalRef, 0u);
}

TEST_F(Drivers, AdcConfigurationAndPowerDown)
{
    bench.make();
    ADCInit();
    // Both calls add to one log, so the power-down words are expected right after the
    // configuration words.
    ADCPD();
    std::vector<std::uint32_t> expected = {0x0200, 0x0000, 0x0001, 0x0303, 0x0825, 0x0026, 0x803D, 0x003F, 0x0040,
                                           0x4941, 0x0842, 0x0343, 0x014A, 0x00BF, 0x90CF, 0x00DF, 0x0C42};
    EXPECT_EQ(bench.words(SpiChipId::Adc), expected);
    auto log = bench.block().spi().words(SpiChipId::Adc);
    // The log keeps CONTROL as it was when each word arrived, so the first entry shows the state
    // before any configuration.
    EXPECT_EQ(log.front().control & (1u << 2), 0u) << "ADC reset released before the first word";
}

TEST_F(Drivers, DacComesUpOnTheFirstAttempt)
{
    bench.make();
    CaptureStdout();
    EXPECT_EQ(DACtx(), 1);
    DACrx(1);
    std::string out = GetCapturedStdout();
    // Silence means that both reset flag checks passed and that all ten FIFO levels were in range.
    EXPECT_EQ(out, "");
    auto words = bench.words(SpiChipId::Dac);
    // 22 configuration words, then the handshake: 0x802500 reads the flag, 0x2500 clears it, and
    // 0x802500 reads it again.
    std::vector<std::uint32_t> expected = {0x0020, 0x2001, 0x0302, 0x0406, 0x0700,   0x0807, 0x1C03,  0x1200, 0x10FF,
                                           0x5E00, 0x5F0C, 0x0D16, 0x0A00, 0x2200,   0x2601, 0x0912,  0x4302, 0x2803,
                                           0x2744, 0x18FF, 0x19E3, 0x2501, 0x802500, 0x2500, 0x802500};
    // One read command for each of the ten FIFO polls. A repeated attempt would add words and
    // break the comparison.
    for (int i = 0; i < 10; ++i)
        expected.push_back(0x802400);
    for (std::uint32_t w : {0x0140u, 0x05FFu, 0x06FFu, 0x2740u, 0x3100u, 0x3200u, 0x3300u, 0x3430u, 0x3001u})
        expected.push_back(w);
    EXPECT_EQ(words, expected);
    std::uint32_t control = bench.block().control();
    // Comparing with the full mask requires all three bits to be set, where a test for nonzero
    // would accept any one of them.
    EXPECT_EQ(control & (1u << 7 | 1u << 8 | 1u << 26), 1u << 7 | 1u << 8 | 1u << 26);
    DACrx(0);
    EXPECT_EQ(bench.words(SpiChipId::Dac).back(), 0x2744u);
}

// A FIFO level for the emulated DAC, and whether the driver should print it.
struct fifo_case {
    int level;
    bool reported;
};

void PrintTo(const fifo_case& c, std::ostream* os) { *os << "level " << c.level; }

class DacFifo : public Drivers, public testing::WithParamInterface<fifo_case> {};

TEST_P(DacFifo, OutOfRangeLevelsAreOnlyReported)
{
    bench.make("dac_fifo_level = " + std::to_string(GetParam().level) + "\n");
    CaptureStdout();
    EXPECT_EQ(DACtx(), 1);
    std::string out = GetCapturedStdout();
    std::string line = "DAC : FIFO level out of range : " + std::to_string(GetParam().level) + "\r\n";
    // The level is polled ten times and stays the same, so a bad one is printed ten times. DACtx
    // still returns 1, as the check is only a report.
    EXPECT_EQ(count(out, line), GetParam().reported ? 10u : 0u) << out;
}

// Both sides of each limit, 23 and 24, 40 and 41, with the middle value 32 and the extremes: 63 is
// the largest level two 3-bit fields can give, 7 * 8 + 7.
INSTANTIATE_TEST_SUITE_P(Levels, DacFifo,
                         testing::Values(fifo_case{0, true}, fifo_case{23, true}, fifo_case{24, false},
                                         fifo_case{32, false}, fifo_case{40, false}, fifo_case{41, true},
                                         fifo_case{63, true}));

TEST_F(Drivers, SynthesiserVariantsDifferOnlyInTheLastWord)
{
    std::vector<std::vector<std::uint32_t>> sent;
    for (int variant : {0, 1}) {
        // Making the bench again for each variant starts a new word log, so the two lists can be
        // compared one to one.
        bench.make();
        EXPECT_EQ(SynthInit(variant), 1);
        EXPECT_EQ(SynthTx, variant);
        EXPECT_EQ(bench.block().spi().synth_variant(), variant);
        EXPECT_EQ(bench.block().control() & (1u << 12 | 1u << 20), 1u << 12 | 1u << 20);
        sent.push_back(bench.words(SpiChipId::Synth));
    }
    ASSERT_EQ(sent[0].size(), 12u);
    ASSERT_EQ(sent[1].size(), 12u);
    EXPECT_EQ(sent[0].back(), 0x00001030u);
    EXPECT_EQ(sent[1].back(), 0x00001080u);
    // Leaves out the last word, the start word, which alone may differ between the variants.
    EXPECT_TRUE(std::equal(sent[0].begin(), sent[0].end() - 1, sent[1].begin()));
    EXPECT_EQ(sent[0].front(), 0x00000017u);
    SynthPD();
    EXPECT_EQ(bench.block().control() & (1u << 12 | 1u << 20), 0u);
    // SynthTx is a process global left at 1 by the second variant; it goes back to its initial
    // value for the tests that follow.
    SynthTx = 0;
}

TEST_F(Drivers, SynthesiserThatNeverLocksTimesOutOnce)
{
    bench.make("synth_lock = never\n");
    CaptureStdout();
    EXPECT_EQ(SynthInit(0), 0);
    std::string out = GetCapturedStdout();
    // The words themselves go out normally; only the wait for lock runs into its 1 s deadline, and
    // it reports once.
    EXPECT_EQ(count(out, "SynthLock : Timeout\r\n"), 1u);
    EXPECT_TRUE(IntErr);
}

// The chip's name in the bench configuration, the driver's descriptor for it, and the console text
// expected on timeout.
struct stuck_case {
    const char* chip;
    const rf_spi::chip* spi;
    const char* message;
};

void PrintTo(const stuck_case& c, std::ostream* os) { *os << c.chip; }

class StuckMaster : public Drivers, public testing::WithParamInterface<stuck_case> {};

TEST_P(StuckMaster, TimesOutWithItsMessageAndInternalError)
{
    bench.make(std::string("spi_stuck = ") + GetParam().chip + "\n");
    CaptureStdout();
    {
        // rf_spi::write leaves locking to its caller, so the test takes the mutex as a driver
        // would. The word's value does not matter, because the busy bit never clears.
        std::lock_guard lock(regs::regs_mutex);
        rf_spi::write(*GetParam().spi, 0x1234);
    }
    std::string out = GetCapturedStdout();
    // The internal-error banner (with the routine) comes only once per
    // process: the start-up tests check it.
    EXPECT_EQ(count(out, GetParam().message), 1u) << out;
    EXPECT_TRUE(IntErr);
}

// The messages end in "\r\n" here because puts adds the newline to the stored "\r". The
// descriptors have static storage, so their addresses stay valid for the whole run.
INSTANTIATE_TEST_SUITE_P(Chips, StuckMaster,
                         testing::Values(stuck_case{"adc", &rf_spi::adc, "ADCWait : Timeout\r\n"},
                                         stuck_case{"dac", &rf_spi::dac, "DACWait : Timeout\r\n"},
                                         stuck_case{"clkgen", &rf_spi::clkgen, "ClkGenWait : Timeout\r\n"},
                                         stuck_case{"synth", &rf_spi::synth, "SynthWait : Timeout\r\n"}),
                         [](const auto& info) { return std::string(info.param.chip); });

} // namespace
