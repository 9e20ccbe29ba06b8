// Start-up through the emulated chips, each failure path through its knob:
// Tessiv30App as a child process on a fresh emulated instrument.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/device.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessiv::testkit;

// Each pair in `conf` is a knob name and its value; an empty list sets no knob.
Options launch(std::vector<std::pair<std::string, std::string>> conf = {})
{
    Options o;
    o.program = TESSIV30APP;
    o.transaction_id = "-7";
    o.conf = std::move(conf);
    return o;
}

struct logged {
    std::uint32_t word, control;
};

// The words a chip received in this run, from its log in the state directory.
std::vector<logged> chip_log(const Device& dev, const char* chip)
{
    // A log that cannot be opened gives an empty vector, the same as a chip that received nothing.
    std::ifstream in(dev.root() / "spi" / (std::string(chip) + ".log"));
    std::vector<logged> out;
    std::string word, control;
    // Both columns are hexadecimal, and a last word without its control value is dropped.
    while (in >> word >> control)
        out.push_back({std::uint32_t(std::stoul(word, nullptr, 16)), std::uint32_t(std::stoul(control, nullptr, 16))});
    return out;
}

// Whether `lines` appear in the output in this order.
bool in_order(const std::string& output, const std::vector<std::string>& lines)
{
    std::size_t at = 0;
    for (const auto& line : lines) {
        at = output.find(line, at);
        if (at == std::string::npos)
            return false;
        // The search resumes behind the match, so one piece of output cannot satisfy two entries.
        // Other text may stand between the matches.
        at += line.size();
    }
    return true;
}

TEST(Startup, RunsTheWholeSequenceThroughTheChips)
{
    Device dev(launch());
    ASSERT_TRUE(dev.start()) << dev.output();
    // The main-loop line is the last one checked below, so the output is copied only after it has
    // appeared.
    ASSERT_TRUE(dev.wait_for_output("StreamCask entering main loop", 30000ms));
    std::string out = dev.output();
    // No external reference is configured here, so the first attempt loses its clock and the
    // sequence is repeated for the internal one.
    EXPECT_TRUE(in_order(
        out, {"Clock generation programmed for external clock\r\n", "Loss of clock on external clock input\r\n",
              "Clock generation programmed for internal clock\r\n", "Clock generation chip PLLs locked\r\n",
              "Calibration version = V3.10\r\n", "Calibration serial number = 00000001\r\n", "LoadCalibrationTx\r\n",
              "Offset: ", "StreamCask entering main loop"}))
        << out;
    EXPECT_EQ(out.find("Timeout"), std::string::npos) << out;
    EXPECT_EQ(out.find("Internal error"), std::string::npos) << out;
    EXPECT_EQ(out.find("No valid calibration"), std::string::npos) << out;
    EXPECT_EQ(out.find("DAC :"), std::string::npos) << out;

    auto clock = chip_log(dev, "clkgen");
    // Each sequence is 17 words, so the internal one starts at index 17 and 2 x 17 = 34.
    ASSERT_EQ(clock.size(), 34u) << "two clock sequences, external then internal";
    EXPECT_EQ(clock[12].word, 0x006509FBu);
    // Word 12 of both sequences differs only in bit 5: 0xFB has it set, 0xDB has it clear.
    EXPECT_EQ(clock[17 + 12].word, 0x006509DBu);
    // Bit 30 of the control value tells the two runs apart: clear for the first word of the
    // external sequence, set for the first of the internal one.
    EXPECT_EQ(clock[0].control & (1u << 30), 0u);
    EXPECT_NE(clock[17].control & (1u << 30), 0u);
    auto synth = chip_log(dev, "synth");
    ASSERT_EQ(synth.size(), 12u);
    EXPECT_EQ(synth.back().word, 0x00001030u);
    EXPECT_EQ(chip_log(dev, "adc").size(), 16u);
    auto dac = chip_log(dev, "dac");
    ASSERT_FALSE(dac.empty());
    EXPECT_EQ(dac.back().word, 0x3001u) << "DACrx(1) last";
    // Calibrated, the instrument stays in service: commands are answered.
    auto r = dev.command(0xA1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
}

TEST(Startup, ExternalReferenceIsKeptWhenPresent)
{
    Device dev(launch({{"ext_ref", "yes"}}));
    ASSERT_TRUE(dev.start()) << dev.output();
    std::string out = dev.output();
    EXPECT_TRUE(in_order(out, {"Clock generation programmed for external clock\r\n",
                               "Clock found on external clock input\r\n", "Clock generation chip PLLs locked\r\n"}))
        << out;
    // With the reference present there is no fallback, so the internal sequence is neither
    // announced nor sent and the log stops at 17 words.
    EXPECT_EQ(out.find("internal clock"), std::string::npos);
    auto clock = chip_log(dev, "clkgen");
    ASSERT_EQ(clock.size(), 17u);
    EXPECT_EQ(clock[13].word, 0xE005008Cu);
}

TEST(Startup, DacHandshakeFailingThreeTimesEndsTheProgram)
{
    Device dev(launch({{"dac_handshake", "fail"}}));
    // The program is expected to end by itself, so the test waits for its exit status instead of
    // for a running instrument.
    ASSERT_TRUE(dev.spawn());
    auto status = dev.wait_exit(60000ms);
    ASSERT_TRUE(status) << dev.output();
    // TidyUp exits with -1, of which the parent sees only the low eight bits: 255.
    EXPECT_EQ(*status, 255) << dev.output();
    // One message for each failed attempt, three before the program gives up.
    EXPECT_EQ(dev.count_output("DAC : Failed to set reset flag in DAC\r\n"), 3u) << dev.output();
    EXPECT_EQ(dev.count_output("PowerDown : PowerDown called\r\n"), 1u);
    // Powered down on the way out: the converters got their power-down words.
    EXPECT_EQ(chip_log(dev, "adc").back().word, 0x0C42u);
    EXPECT_EQ(chip_log(dev, "clkgen").back().word, 0x0A26002Du);
}

TEST(Startup, SynthesiserThatNeverLocksIsReportedAndStartupGoesOn)
{
    Device dev(launch({{"synth_lock", "never"}}));
    ASSERT_TRUE(dev.start()) << dev.output();
    EXPECT_EQ(dev.count_output("SynthLock : Timeout\r\n"), 1u) << dev.output();
    // InternalError prints its report, sets IntErr and returns after a second, so the calibration
    // lines still follow the report of routine 17.
    EXPECT_TRUE(in_order(dev.output(), {"SynthLock : Timeout\r\n", "Internal error\r\n", "Routine     = 17\r\n",
                                        "Location    = 0\r\n", "Calibration version"}))
        << dev.output();
    // The internal-error state: only DoReadErrors and DoReset are served.
    auto r = dev.command(0xA1);
    ASSERT_TRUE(r);
    // A normal start answers 0xA1 with its own code; in the internal-error state the reply carries
    // 0x7E instead.
    EXPECT_EQ(r->code, 0x7E);
}

TEST(Startup, ClockThatNeverLocksStillStarts)
{
    Device dev(launch({{"clkgen_lock", "never"}}));
    ASSERT_TRUE(dev.start()) << dev.output();
    EXPECT_EQ(dev.count_output("Failed to lock clock generation chip PLLs\r\n"), 1u) << dev.output();
    // Both sequences are still sent in full, 2 x 17 words, although the lock failure is reported
    // just once.
    EXPECT_EQ(chip_log(dev, "clkgen").size(), 34u);
}

TEST(Startup, StuckSynthesiserSerialPortRaisesAnInternalError)
{
    Device dev(launch({{"spi_stuck", "synth"}}));
    ASSERT_TRUE(dev.spawn());
    // InternalError prints the location last, so once this line is there the routine and the
    // timeout message before it can be checked.
    ASSERT_TRUE(dev.wait_for_output("Location    = 0\r\n", 30000ms)) << dev.output();
    EXPECT_TRUE(in_order(dev.output(), {"SynthWait : Timeout\r\n", "Internal error\r\n", "Routine     = 16\r\n"}))
        << dev.output();
    // A port that is stuck lets no word through, so the log is empty or absent.
    EXPECT_TRUE(chip_log(dev, "synth").empty());
}

TEST(Startup, OutOfRangeDacFifoIsOnlyReported)
{
    Device dev(launch({{"dac_fifo_level", "50"}}));
    ASSERT_TRUE(dev.start()) << dev.output();
    // The message carries the level set by the knob and is expected ten times in one start, which
    // still succeeds.
    EXPECT_EQ(dev.count_output("DAC : FIFO level out of range : 50\r\n"), 10u) << dev.output();
}

// `knob` is the value of the calibration setting and also the test's name; `valid` tells whether
// the program should accept that record.
struct record_case {
    const char* knob;
    bool valid;
};

// GoogleTest finds this overload through the argument's namespace and prints the knob instead of
// the raw bytes of the struct.
void PrintTo(const record_case& c, std::ostream* os) { *os << c.knob; }

class StartupCalibration : public testing::TestWithParam<record_case> {};

TEST_P(StartupCalibration, ForeignRecordsFallBackToDefaults)
{
    Device dev(launch({{"calibration", GetParam().knob}, {"serial", "00C0DE"}}));
    ASSERT_TRUE(dev.start()) << dev.output();
    EXPECT_EQ(dev.count_output("No valid calibration data found\r\n"), GetParam().valid ? 0u : 1u) << dev.output();
    // The start-up loads transmit record 0 of bank 0: default offset -0.5 x 0.
    if (!GetParam().valid) {
        // In floating point -0.5 x 0 is negative zero, which printf shows with its sign.
        EXPECT_EQ(dev.count_output("Offset: -0.000000\r\n"), 1u) << dev.output();
    }
    // Falling back to defaults is not an internal error: 0xA1 is answered with its own code in all
    // four cases.
    auto r = dev.command(0xA1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
}

// The lambda names each case after its knob, so knobs must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Records, StartupCalibration,
                         testing::Values(record_case{"valid", true}, record_case{"foreign_serial", false},
                                         record_case{"unknown_version", false}, record_case{"blank", false}),
                         [](const auto& info) { return std::string(info.param.knob); });

} // namespace
