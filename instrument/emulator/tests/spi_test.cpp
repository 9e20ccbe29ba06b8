// The SPI masters and chips behind the FPGA block, driven through its
// registers as the device program does.
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulator/factory_calibration.hpp"
#include "emulator/fpga_block.hpp"
#include "emulator/spi_bus.hpp"
#include "instrument_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Each test calls make() with its knobs first, since block() looks the model up in the instrument.
// A word then goes out by a write to a master's register, and the master's busy bit in STATUS
// tells when it is through; the helpers poll STATUS without sleeping.
class SpiTest : public InstrumentTest {
protected:
    emu::FpgaBlock& block() { return *instrument().model<emu::FpgaBlock>(emu::kMemNode, emu::kFpgaBlockAddress); }
    std::uint32_t status() { return block().read(fpga::STATUS); }
    // Writes a word and waits for the master to finish (at most 1 s).
    bool send(std::uint32_t reg, std::uint32_t word, std::uint32_t busy)
    {
        // The busy bit has to be up by the time the write returns, otherwise the loop would end
        // before the word was shifted. Waiting here also keeps one word from running into the
        // next.
        block().write(reg, word);
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (status() & busy)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        return true;
    }
    void control(std::uint32_t set, std::uint32_t clear = 0)
    {
        // Changes the named bits and keeps the others. Clearing comes last, so a bit given in both
        // masks ends up cleared.
        block().write(fpga::CONTROL, (block().read(fpga::CONTROL) | set) & ~clear);
    }
    bool wait_status(std::uint32_t bit, bool on)
    {
        auto deadline = std::chrono::steady_clock::now() + 2s;
        // The masked bit is reduced to true or false before the comparison: bit 8 alone would be
        // 256, which never equals true.
        while (bool(status() & bit) != on)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        return true;
    }
};

TEST_F(SpiTest, EachMasterIsBusyWhileItShiftsAndLogsWhatItSent)
{
    make();
    struct {
        std::uint32_t reg, busy;
        emu::SpiChipId chip;
        const char* log;
    } masters[] = {{fpga::ADC_SPI, 1u << 0, emu::SpiChipId::Adc, "adc"},
                   {fpga::DAC_SPI, 1u << 13, emu::SpiChipId::Dac, "dac"},
                   {fpga::CLKGEN_SPI, 1u << 1, emu::SpiChipId::ClkGen, "clkgen"},
                   {fpga::SYNTH_SPI, 1u << 2, emu::SpiChipId::Synth, "synth"}};
    for (const auto& m : masters) {
        SCOPED_TRACE(m.log);
        ASSERT_TRUE(send(m.reg, 0x12345678, m.busy));
        ASSERT_TRUE(send(m.reg, 0x0000ABCD, m.busy));
        auto words = block().spi().words(m.chip);
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[1].word, 0xABCDu);
        std::ifstream in(dir() / "spi" / (std::string(m.log) + ".log"));
        // Each log entry is two fields, the word as eight upper-case hex digits and a second one
        // that is not checked, so a and c are the two words sent.
        std::string a, b, c, d;
        in >> a >> b >> c >> d;
        EXPECT_EQ(a, "12345678");
        EXPECT_EQ(c, "0000ABCD");
        EXPECT_EQ(block().spi().lost_words(m.chip), 0u);
    }
}

TEST_F(SpiTest, StuckMasterNeverFinishes)
{
    make("spi_stuck = dac\n");
    EXPECT_FALSE(send(fpga::DAC_SPI, 0x2501, 1u << 13));
    // A word that never finishes shifting does not reach the chip's record. The failed send above
    // takes its full second.
    EXPECT_TRUE(block().spi().words(emu::SpiChipId::Dac).empty());
    EXPECT_TRUE(send(fpga::ADC_SPI, 0x0200, 1u << 0)) << "the others still work";
}

TEST_F(SpiTest, DacAnswersItsResetFlagAndFifoLevelOnlyWhenEnabled)
{
    make("dac_fifo_level = 29\n");
    // Bit 23 marks a read, the register number sits above the low byte and the value in it:
    // 0x802400 reads register 0x24, while 0x2501 writes 1 to register 0x25.
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x802400, 1u << 13));
    EXPECT_EQ(block().read(fpga::DAC_SPI) & 0xFF, 0u) << "unpowered DAC";
    control(1u << 8);
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x802400, 1u << 13));
    EXPECT_EQ(block().read(fpga::DAC_SPI) & 0xFF, 0x35u) << "29 = 3 x 8 + 5";
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x2501, 1u << 13));
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x802500, 1u << 13));
    // Only bit 0 was written, and the chip adds bit 1 as its answer. Writing 0 takes both away
    // again.
    EXPECT_EQ(block().read(fpga::DAC_SPI) & 0xFF, 3u);
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x2500, 1u << 13));
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x802500, 1u << 13));
    EXPECT_EQ(block().read(fpga::DAC_SPI) & 0xFF, 0u);
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x1E5A, 1u << 13));
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x801E00, 1u << 13));
    EXPECT_EQ(block().read(fpga::DAC_SPI), 0x801E5Au) << "plain registers read back";
}

TEST_F(SpiTest, DacHandshakeFault)
{
    make("dac_handshake = fail\n");
    control(1u << 8);
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x2501, 1u << 13));
    ASSERT_TRUE(send(fpga::DAC_SPI, 0x802500, 1u << 13));
    // Same exchange as in the test before, where the low byte reads 3; with the fault set, the
    // flag never shows.
    EXPECT_EQ(block().read(fpga::DAC_SPI) & 0xFF, 0u);
}

struct clock_case {
    const char* conf;
    bool internal; // CONTROL bit 30 when the last word goes
    bool locks;
    bool ref_lost;
};

// googletest finds this by argument lookup and uses it to name the case in its messages; without
// it the parameter would be printed as raw bytes.
void PrintTo(const clock_case& c, std::ostream* os) { *os << c.conf << (c.internal ? " internal" : " external"); }

class ClockLock : public SpiTest, public testing::WithParamInterface<clock_case> {};

TEST_P(ClockLock, LocksOnlyOnAReferenceThatIsThere)
{
    const auto& c = GetParam();
    make(c.conf);
    // The reference is chosen before any word goes out, because the choice in force at the last
    // word decides whether the clock generator can lock.
    control(c.internal ? 1u << 30 : 0, c.internal ? 0 : 1u << 30);
    ASSERT_TRUE(send(fpga::CLKGEN_SPI, 0x00000017, 1u << 1));
    EXPECT_EQ(status() & (1u << 4), 0u);
    // This word starts the locking; the one before it must leave the lock bit down.
    ASSERT_TRUE(send(fpga::CLKGEN_SPI, 0x1880032F, 1u << 1));
    EXPECT_EQ(bool(status() & (1u << 5)), c.ref_lost);
    if (c.locks) {
        EXPECT_TRUE(wait_status(1u << 4, true));
        ASSERT_TRUE(send(fpga::CLKGEN_SPI, 0x0A26002D, 1u << 1));
        EXPECT_EQ(status() & (1u << 4), 0u) << "powered down";
    } else {
        // A lock that must not come can only be waited for: the bit has to be still down after 50
        // ms.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(status() & (1u << 4), 0u);
    }
}

// The third row locks on the internal reference while the lost flag is up, so that flag follows
// the external input and not the selected one. The last row has both references and fails through
// the knob alone.
INSTANTIATE_TEST_SUITE_P(References, ClockLock,
                         testing::Values(clock_case{"ext_ref = yes\n", false, true, false},
                                         clock_case{"ext_ref = no\n", false, false, true},
                                         clock_case{"ext_ref = no\n", true, true, true},
                                         clock_case{"ext_ref = yes\nclkgen_lock = never\n", true, false, false}));

TEST_F(SpiTest, SynthesiserLocksWhileEnabled)
{
    make();
    control((1u << 12) | (1u << 20));
    ASSERT_TRUE(send(fpga::SYNTH_SPI, 0x00000017, 1u << 2));
    ASSERT_TRUE(send(fpga::SYNTH_SPI, 0x00001080, 1u << 2));
    EXPECT_TRUE(wait_status(1u << 8, true));
    EXPECT_EQ(block().spi().synth_variant(), 1);
    // Dropping the enable bits takes the lock away at once, with no wait before the check.
    control(0, (1u << 12) | (1u << 20));
    EXPECT_EQ(status() & (1u << 8), 0u);
    control((1u << 12) | (1u << 20));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(status() & (1u << 8), 0u) << "the configuration was lost with the enable";
}

TEST_F(SpiTest, SynthesiserNeverLockKnob)
{
    make("synth_lock = never\n");
    control((1u << 12) | (1u << 20));
    ASSERT_TRUE(send(fpga::SYNTH_SPI, 0x00001030, 1u << 2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status() & (1u << 8), 0u);
}

// The version and serial expected in the flash image for each knob value; the blank record reads
// as an empty string and serial 0.
struct record_case {
    const char* knob;
    const char* version;
    std::uint32_t serial;
};

void PrintTo(const record_case& c, std::ostream* os) { *os << c.knob; }

class FactoryCalibration : public InstrumentTest, public testing::WithParamInterface<record_case> {};

TEST_P(FactoryCalibration, NewInstrumentGetsTheRecordTheKnobAsksFor)
{
    const auto& c = GetParam();
    make(std::string("serial = 00C0DE\ncalibration = ") + c.knob + "\n");
    std::ifstream in(dir() / "dev/mtd3", std::ios::binary);
    std::string flash((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(flash.size(), emu::calibration::kSize);
    // c_str() ends the comparison at the first zero byte, so only the version text at the start of
    // the image is compared. The serial follows at offset 16 as four bytes.
    EXPECT_EQ(std::string(flash.c_str()), c.version);
    std::uint32_t serial;
    std::memcpy(&serial, flash.data() + 16, 4);
    EXPECT_EQ(serial, c.serial);
    // Compares the whole partition with a freshly generated one, which covers the bytes the two
    // checks above leave out.
    EXPECT_EQ(flash, emu::calibration_partition(0xC0DE, emu::calibration_kind(c.knob)));
}

// The foreign serial is the instrument's own with bits flipped, 0xC0DE ^ 0x5A5A5A = 0x5A9A84, so
// it can never equal it.
INSTANTIATE_TEST_SUITE_P(Knob, FactoryCalibration,
                         testing::Values(record_case{"valid", "V3.10", 0xC0DE},
                                         record_case{"foreign_serial", "V3.10", 0xC0DE ^ 0x5A5A5A},
                                         record_case{"unknown_version", "V9.99", 0xC0DE}, record_case{"blank", "", 0}),
                         [](const auto& info) { return std::string(info.param.knob); });

} // namespace
