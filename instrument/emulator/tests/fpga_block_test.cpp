/*
 * Drives the emulated FPGA register block through the same reads and writes a program would make,
 * and checks what the registers answer. Tests create an instrument with optional knobs through
 * make(), then reach the block through regs(). Order matters in the power and PLL tests, because
 * the model reacts to sequences of writes and not just to single values. Tests that make stray
 * accesses on purpose clear the count before they end, since the fixture's TearDown expects it to
 * be zero.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "emulator/fpga_block.hpp"
#include "instrument_fixture.hpp"

class FpgaBlockTest : public InstrumentTest {
protected:
    // Looks the window up on each call, so it follows a new make(). A reference kept across make()
    // would belong to the destroyed instrument.
    emu::RegisterModel& regs() { return window(emu::kFpgaBlockAddress); }
};

// The start-up order of the analogue board power-up.
struct PowerCase {
    const char* name;
    const char* conf;
    // The last value written to CONTROL; good says whether the six power-good bits should then be
    // set.
    std::uint32_t control;
    bool good;
};

class PowerGood : public FpgaBlockTest, public testing::WithParamInterface<PowerCase> {};

// The bits are numbered from 0: 0x1A is bits 1, 3 and 4, and 0x1B adds bit 0, which makes no
// difference. 0x4000007A has bits 5, 6 and 30 as well and still powers up.
TEST_P(PowerGood, AllSixOnlyWithBits134AndGoodSupplies)
{
    make(GetParam().conf);
    EXPECT_EQ(regs().read(fpga::POWER_GOOD), 0u) << "nothing is powered before CONTROL is written";
    regs().write(fpga::CONTROL, 1);
    regs().write(fpga::CONTROL, 3);
    // Replaces the whole register. In the "missing1" row 0x19 drops bit 1 again although the write
    // of 3 had set it, so the outcome follows the present value and not what was set once.
    regs().write(fpga::CONTROL, GetParam().control);
    std::uint32_t good = regs().read(fpga::POWER_GOOD);
    // 0x3F0000 is bits 16 to 21, one for each of the six supplies; the next check wants the
    // remaining bits clear.
    EXPECT_EQ(good & 0x3F0000, GetParam().good ? 0x3F0000u : 0u);
    EXPECT_EQ(good & ~0x3F0000u, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, PowerGood,
                         testing::Values(PowerCase{"full", "", 0x1B, true}, PowerCase{"only134", "", 0x1A, true},
                                         PowerCase{"missing4", "", 0x0B, false}, PowerCase{"missing3", "", 0x13, false},
                                         PowerCase{"missing1", "", 0x19, false},
                                         PowerCase{"badSupplies", "supplies = bad\n", 0x1B, false},
                                         PowerCase{"withOtherBits", "", 0x4000007Au, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Start-up step 12 of the receive path, then the PLL check.
void receive_path_setup(emu::RegisterModel& r)
{
    // Sets bit 0, the receive reset, and keeps the other CONTROL bits, so the sequence can follow
    // a power-up without undoing it.
    r.write(fpga::CONTROL, r.read(fpga::CONTROL) | 1);
    r.write(fpga::RX_CTRL, 3);
    r.write(fpga::TX_CTRL, 1);
    // Releases the reset and sets bits 5 and 6 in a single write. This has to come before the
    // final RX_CTRL write of 12, which is what brings the lock.
    r.write(fpga::CONTROL, (r.read(fpga::CONTROL) & ~1u) | 0x60);
    r.write(fpga::RX_ADDR, 0x38000000);
    r.write(fpga::RX_END, 0x3BFFFC00);
    r.write(fpga::RX_CTRL, 12);
}

bool pll_locked(emu::RegisterModel& r)
{
    std::uint32_t status = r.read(fpga::STATUS);
    // Both bits count: bit 7 must be set and bit 6 clear. With the "never" knob the pair reads
    // 0x40, which is not locked.
    return (status & 0x80) && !(status & 0x40);
}

TEST_F(FpgaBlockTest, PllLocksAfterTheReceiveResetSequence)
{
    make();
    EXPECT_FALSE(pll_locked(regs()));
    receive_path_setup(regs());
    EXPECT_TRUE(pll_locked(regs()));
}

TEST_F(FpgaBlockTest, PllNeedsTheResetBeforeRxCtrl12)
{
    make();
    regs().write(fpga::RX_CTRL, 12);
    EXPECT_FALSE(pll_locked(regs())) << "RX_CTRL 12 without a receive reset";
    receive_path_setup(regs());
    EXPECT_TRUE(pll_locked(regs()));
    // A new reset loses lock until RX_CTRL runs again.
    regs().write(fpga::CONTROL, regs().read(fpga::CONTROL) | 1);
    EXPECT_FALSE(pll_locked(regs()));
    // Releasing the reset and writing 12 again is enough to regain lock; the address registers
    // need no second setup.
    regs().write(fpga::CONTROL, regs().read(fpga::CONTROL) & ~1u);
    regs().write(fpga::RX_CTRL, 12);
    EXPECT_TRUE(pll_locked(regs()));
}

TEST_F(FpgaBlockTest, PllNeverKnob)
{
    make("sample_pll = never\n");
    receive_path_setup(regs());
    EXPECT_FALSE(pll_locked(regs()));
    EXPECT_EQ(regs().read(fpga::STATUS) & 0xC0, 0x40u);
}

TEST_F(FpgaBlockTest, SerialInUpperBitsWithJunkBelow)
{
    make("serial = 00C0DE\n");
    std::uint32_t serial = regs().read(fpga::SERIAL);
    // The serial sits in bits 8 to 31: 00C0DE reads as 0x00C0DE in the upper 24 bits, followed by
    // the junk byte.
    EXPECT_EQ(serial >> 8, 0xC0DEu);
    EXPECT_NE(serial & 0xFF, 0u) << "the low byte is junk the program must ignore";
}

TEST_F(FpgaBlockTest, CounterRunsAndHalvesAreConsistent)
{
    make();
    // Separate statements fix the order, low half first and then high; within one expression the
    // compiler could choose either.
    auto counter = [&] {
        std::uint64_t lo = regs().read(fpga::COUNTER_LO);
        std::uint64_t hi = regs().read(fpga::COUNTER_HI);
        return hi << 32 | lo;
    };
    std::uint64_t first = counter();
    std::uint64_t later = first;
    // Bounded, so a counter that stands still fails the check below instead of hanging the test.
    for (int i = 0; i < 1000000 && later == first; ++i)
        later = counter();
    EXPECT_GT(later, first);
}

TEST_F(FpgaBlockTest, VersionDateTimeReadZeroBeforeALoad)
{
    make();
    EXPECT_EQ(regs().read(fpga::VERSION), 0u);
    EXPECT_EQ(regs().read(fpga::DATE), 0u);
    EXPECT_EQ(regs().read(fpga::TIME), 0u);
    emu::BitstreamInfo design;
    // Stands in for a finished load, without going through the configuration port.
    instrument().set_design(design);
    EXPECT_EQ(regs().read(fpga::VERSION), design.version_word());
    EXPECT_EQ(regs().read(fpga::DATE), design.date_word());
    EXPECT_EQ(regs().read(fpga::TIME), design.time_word());
}

class StoredRegister : public FpgaBlockTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(StoredRegister, ReadsBackWhatWasWritten)
{
    make();
    regs().write(GetParam(), 0x12345678);
    EXPECT_EQ(regs().read(GetParam()), 0x12345678u);
    // All ones after a mixed pattern show that no bit of the register is masked off.
    regs().write(GetParam(), 0xFFFFFFFF);
    EXPECT_EQ(regs().read(GetParam()), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Table, StoredRegister,
                         // The ring registers (TX_CTRL, RX_ADDR, ...) have behaviour of their own.
                         testing::Values(fpga::ATTEN, fpga::FAN, fpga::TX_CAL, fpga::RX_CAL, fpga::TX_SCALE,
                                         fpga::TX_COUNT_LO, fpga::TX_COUNT_HI, fpga::TX_OFFSET));

class UnknownOffset : public FpgaBlockTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(UnknownOffset, ReadsZeroAndIgnoresWrites)
{
    make();
    regs().write(GetParam(), 0xDEADBEEF);
    EXPECT_EQ(regs().read(GetParam()), 0u);
    // Counted per access, not per offset, so the two accesses to one address give 2.
    EXPECT_EQ(regs().unexpected_accesses(), 2u) << "the write and the read count";
    regs().clear_unexpected_accesses();
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownOffset, testing::Values(0x014u, 0x020u, 0x104u, 0x400u, 0xFFCu));

TEST_F(FpgaBlockTest, ReadOnlyRegistersIgnoreWrites)
{
    make("serial = 000042\n");
    regs().write(fpga::SERIAL, 0);
    // Writes the very value that means good power, so a register that stored it would be noticed
    // below.
    regs().write(fpga::POWER_GOOD, 0x3F0000);
    regs().write(fpga::VERSION, 0x01010101);
    EXPECT_EQ(regs().read(fpga::SERIAL) >> 8, 0x42u);
    EXPECT_EQ(regs().read(fpga::POWER_GOOD), 0u);
    EXPECT_EQ(regs().read(fpga::VERSION), 0u);
    EXPECT_EQ(regs().unexpected_accesses(), 3u) << "each write counts, the reads are fine";
    regs().clear_unexpected_accesses();
}

TEST_F(FpgaBlockTest, PowerOffBitIsRecordedAndLedBitsKept)
{
    make();
    auto mark = instrument().state().powered_off_file();
    regs().write(fpga::CONTROL, 0x0003001A);
    EXPECT_EQ(regs().read(fpga::CONTROL), 0x0003001Au);
    EXPECT_FALSE(std::filesystem::exists(mark));
    regs().write(fpga::CONTROL, 0x8003001A);
    // The two writes differ only in bit 31, so that bit alone creates the file. The register still
    // reads back in full afterwards.
    EXPECT_TRUE(std::filesystem::exists(mark));
    EXPECT_EQ(regs().read(fpga::CONTROL), 0x8003001Au);
}
