// The on-chip sensor reader against a model of the XADC's pipelined FIFOs.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/monitors.hpp"

namespace {

using ::testing::HasSubstr;

// Runs the sensor reader from monitors.hpp against a simulated register block, so no hardware is
// needed. Each fixture test points DevCfgBase at its own XadcModel; the reader then writes
// commands into it and polls its status and result registers, while the model logs the commands
// and hands results out one command late. The log, the filled record and the captured stdout are
// compared with values computed from reading() and kAddresses. A parameterized suite cuts the
// interface off at chosen commands to exercise the failure path.
constexpr std::uint32_t kReadEmpty = 1u << 8;
constexpr std::uint32_t kCommandFull = 1u << 11;
constexpr std::uint32_t kStale = 0xFFF0; // what the FIFO holds before the first result

// XADC register -> 12-bit reading, distinct per register.
std::uint16_t reading(std::uint32_t address) { return static_cast<std::uint16_t>(0x400 + address * 37); }

// The XADC command and read FIFOs: each command's result comes out with the
// next command. `accept` commands are answered; after that the interface is
// dead (commands vanish, the read FIFO stays empty).
class XadcModel : public platform::Registers {
public:
    explicit XadcModel(int accept = 1 << 30, int full_polls = 0) : accept_(accept), full_polls_(full_polls) {}

    std::uint32_t read(std::uint32_t offset) const override
    {
        switch (offset) {
        case devcfg::XADC_MSTS: {
            std::uint32_t status = out_.empty() ? kReadEmpty : 0;
            // The command FIFO reports itself full for a few polls now and then.
            if (busy_ > 0) {
                // A status poll counts down whichever bit the reader is waiting for. With
                // full_polls at 3, the wait for a result uses up one poll, and the next command
                // then sees a full FIFO twice before it can go out.
                --busy_;
                status |= kCommandFull;
            }
            return status;
        }
        case devcfg::XADC_RD: {
            if (out_.empty())
                return 0;
            std::uint32_t word = out_.front();
            out_.pop_front();
            return word;
        }
        case devcfg::XADC_MCTL: return mctl_;
        default: return 0;
        }
    }

    void write(std::uint32_t offset, std::uint32_t value) override
    {
        if (offset == devcfg::XADC_MCTL) {
            mctl_ = value;
            if (value & 0x10)
                ++resets;
            return;
        }
        if (offset != devcfg::XADC_WR)
            return;
        // Logged ahead of the cut-off check, so commands sent to a dead interface are counted too;
        // with accept 0 even the first one gets no answer.
        commands.push_back(value);
        if (static_cast<int>(commands.size()) > accept_)
            return;
        busy_ = full_polls_;
        // Noise in the low four bits, which are not part of the reading.
        out_.push_back(previous_ | 0x5);
        std::uint32_t address = (value >> 16) & 0x3FF;
        // The reading sits above the four noise bits: register 0x24 reads 0x934, is held as 0x9340
        // and comes out as 0x9345 with the next command. A zero command selects no register and
        // leaves 0.
        previous_ = value ? std::uint32_t(this->value(address)) << 4 : 0;
    }

    std::function<std::uint16_t(std::uint32_t)> value = reading;
    std::vector<std::uint32_t> commands;
    int resets = 0;

private:
    int accept_;
    int full_polls_;
    // read() is const in the interface, yet it counts down polls and pops words, hence the mutable
    // members.
    mutable int busy_ = 0;
    mutable std::deque<std::uint32_t> out_;
    std::uint32_t previous_ = kStale;
    std::uint32_t mctl_ = 0;
};

constexpr std::uint32_t kAddresses[21] = {0x00, 0x24, 0x20, 0x02, 0x26, 0x22, 0x06, 0x27, 0x23, 0x01, 0x25,
                                          0x21, 0x0F, 0x2E, 0x2A, 0x0E, 0x2D, 0x29, 0x0D, 0x2C, 0x28};

class XadcStats : public ::testing::Test {
protected:
    // The models are locals of the test bodies, so the global pointer must not carry over into the
    // next test.
    void TearDown() override { DevCfgBase = nullptr; }
    void use(XadcModel& model) { DevCfgBase = &model; }
};

TEST(XadcConversion, GivenReadings)
{
    // 0x9C00 >> 4 is 2496, and 2496 * 503.975 / 4096 - 273.15 = 33.96, which rounds down to 33.
    EXPECT_EQ(xADC_temperature(0x9C00 >> 4), 33);
    EXPECT_EQ(xADC_supply(1365), 999);
    // floor, not truncation, below zero degrees.
    EXPECT_EQ(xADC_temperature(2000), static_cast<int>(std::floor(2000 * 503.975 / 4096 - 273.15)));
    EXPECT_LT(xADC_temperature(0), -273);
    EXPECT_EQ(xADC_supply(4095), 2999);
    EXPECT_EQ(xADC_supply(0), 0);
}

TEST_F(XadcStats, ReadsEverySensorInOrderThroughThePipeline)
{
    XadcModel model(1 << 30, 3);
    use(model);
    xadc_record record{};

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(xADC_stats(&record, 1), 1);
    std::string out = ::testing::internal::GetCapturedStdout();

    // 21 sensor reads plus the no-op that pushes the last result out.
    ASSERT_EQ(model.commands.size(), 22u);
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(model.commands[i], (kAddresses[i] << 16) | 0x04000000) << i;
        int expected = i < 3 ? xADC_temperature(reading(kAddresses[i])) : xADC_supply(reading(kAddresses[i]));
        EXPECT_EQ(static_cast<std::int16_t>(record.value[i]), expected) << i;
    }
    EXPECT_EQ(model.commands[21], 0u);
    EXPECT_EQ(xADC_die_temperature(record), xADC_temperature(reading(0)));
    EXPECT_THAT(out, HasSubstr("Temp : Nom : " + std::to_string(xADC_temperature(reading(0))) + "\r\n"));
    EXPECT_THAT(out, HasSubstr("VccPint : Max : " + std::to_string(xADC_supply(reading(0x28))) + "\r\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 21);
}

TEST_F(XadcStats, SilentWithoutPrintFlag)
{
    XadcModel model;
    use(model);
    xadc_record record{};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(xADC_stats(&record, 0), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(XadcStats, TemperatureBelowZeroSurvivesTheRecord)
{
    XadcModel model;
    // Raw 100 is about -260.85 degrees, floored to -261. The record holds that as the unsigned
    // value 65275, and only the cast back to 16 signed bits restores the sign.
    model.value = [](std::uint32_t address) { return address == 0 ? std::uint16_t(100) : reading(address); };
    use(model);
    xadc_record record{};
    ASSERT_EQ(xADC_stats(&record, 0), 1);
    EXPECT_EQ(xADC_die_temperature(record), xADC_temperature(100));
    EXPECT_LT(xADC_die_temperature(record), 0);
}

// A dead interface at command k: readings taken before stay raw, the rest of
// the record keeps what it held.
class XadcDies : public XadcStats, public ::testing::WithParamInterface<int> {};

TEST_P(XadcDies, KeepsOldValuesAndResets)
{
    int accepted = GetParam();
    XadcModel model(accepted);
    use(model);
    xadc_record record;
    // A filler no reading can equal: the highest register used, 0x2E, reads 0xAA6.
    for (auto& v : record.value)
        v = 0x7777;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(xADC_stats(&record, 1), 0);
    std::string out = ::testing::internal::GetCapturedStdout();

    // Sensor lines are printed only after a complete sweep, so even with print set the error line
    // stands alone.
    EXPECT_EQ(out, "xADC : comms broken\r\n");
    EXPECT_EQ(model.resets, 1);
    for (int i = 0; i < 21; ++i) {
        // The first answer is the stale word, so k answered commands yield k - 1 readings: with 5,
        // entries 0 to 3 are written.
        if (i < accepted - 1)
            EXPECT_EQ(record.value[i], reading(kAddresses[i])) << i;
        else
            EXPECT_EQ(record.value[i], 0x7777) << i;
    }
}

// 0 answers nothing, 1 delivers just the stale word, and 21 loses only the closing no-op and with
// it entry 20.
INSTANTIATE_TEST_SUITE_P(AtCommand, XadcDies, ::testing::Values(0, 1, 2, 5, 21));

TEST_F(XadcStats, ResetDrainsTheReadFifo)
{
    XadcModel model;
    use(model);
    // Leaves five unread words. The model keeps its FIFO across a write to XADC_MCTL, so the
    // reset's own read loop has to empty it.
    for (int i = 0; i < 5; ++i)
        model.write(devcfg::XADC_WR, (kAddresses[i] << 16) | 0x04000000);
    xADC_reset_comms();
    EXPECT_EQ(model.read(devcfg::XADC_MSTS) & kReadEmpty, kReadEmpty);
    EXPECT_EQ(model.read(devcfg::XADC_MCTL) & 0x11, 0u);
    EXPECT_EQ(model.resets, 1);
}

} // namespace
