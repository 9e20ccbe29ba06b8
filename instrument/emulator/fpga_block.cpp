#include "emulator/fpga_block.hpp"

#include <cstdio>
#include <exception>

#include "emulator/instrument.hpp"
#include "emulator/rx_source_rings.hpp"
#include "emulator/spi_bus.hpp"

namespace emu {

FpgaBlock::FpgaBlock(Instrument& instrument)
    : instrument_(instrument), serial_(static_cast<std::uint32_t>(instrument.config().hex("serial") & 0xFFFFFF)),
      supplies_good_(instrument.config().is("supplies", "good")),
      pll_can_lock_(instrument.config().is("sample_pll", "lock")), epoch_(std::chrono::steady_clock::now()),
      rings_(std::make_unique<SampleRings>(instrument)), spi_(std::make_unique<SpiBus>(instrument))
{}

FpgaBlock::~FpgaBlock() = default;

std::uint64_t FpgaBlock::counter() const
{
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_);
    // 200 MHz: one tick every 5 ns.
    return static_cast<std::uint64_t>(elapsed.count()) / (1'000'000'000 / fpga::kCounterHz);
}

std::uint32_t FpgaBlock::status() const
{
    std::uint32_t status = 0;
    status |= pll_locked_ ? fpga::kStatusPllLocked : fpga::kStatusPllUnlocked;
    status |= spi_->status(control_);
    return status;
}

std::uint32_t FpgaBlock::read(std::uint32_t offset)
{
    if (auto value = rings_->read(offset))
        return *value;
    if (auto value = spi_->read(offset))
        return *value;
    std::lock_guard lock(mutex_);
    switch (offset) {
    case fpga::CONTROL: return control_;
    case fpga::STATUS: return status();
    case fpga::POWER_GOOD:
        return supplies_good_ && (control_ & fpga::kControlBoardPower) == fpga::kControlBoardPower ? fpga::kPowerGoodAll
                                                                                                   : 0;
    case fpga::SERIAL: return serial_ << fpga::kSerialShift | kSerialJunk;
    case fpga::COUNTER_LO: {
        // Reading the low word latches the high word, so the pair is consistent.
        std::uint64_t now = counter();
        counter_hi_latch_ = static_cast<std::uint32_t>(now >> 32);
        return static_cast<std::uint32_t>(now);
    }
    case fpga::COUNTER_HI: return counter_hi_latch_;
    case fpga::VERSION:
    case fpga::DATE:
    case fpga::TIME: {
        auto design = instrument_.design();
        if (!design)
            return 0;
        return offset == fpga::VERSION ? design->version_word()
               : offset == fpga::DATE  ? design->date_word()
                                       : design->time_word();
    }
    case fpga::ADC_SPI:
    case fpga::DAC_SPI:
    case fpga::CLKGEN_SPI:
    case fpga::SYNTH_SPI:
    case fpga::ATTEN:
    case fpga::FAN:
    case fpga::TX_CTRL:
    case fpga::TX_ADDR:
    case fpga::TX_END:
    case fpga::TX_COUNT_LO:
    case fpga::TX_COUNT_HI:
    case fpga::TX_OFFSET:
    case fpga::TX_CAL:
    case fpga::RX_CAL:
    case fpga::TX_SCALE:
    case fpga::RX_CTRL:
    case fpga::RX_ADDR:
    case fpga::RX_END:
    case fpga::RX_PEAK: {
        auto it = stored_.find(offset);
        return it == stored_.end() ? 0 : it->second;
    }
    default: unexpected_read("FPGA block", offset); return 0;
    }
}

void FpgaBlock::write(std::uint32_t offset, std::uint32_t value)
{
    if (rings_->write(offset, value))
        return;
    std::lock_guard lock(mutex_);
    switch (offset) {
    case fpga::CONTROL: write_control(value); return;
    case fpga::RX_CTRL:
        stored_[offset] = value;
        if (value == fpga::kRxCtrlRun && rx_reset_seen_ && pll_can_lock_)
            pll_locked_ = true;
        return;
    case fpga::ADC_SPI:
    case fpga::DAC_SPI:
    case fpga::CLKGEN_SPI:
    case fpga::SYNTH_SPI: spi_->write(offset, value, control_); return;
    case fpga::ATTEN:
    case fpga::FAN:
    case fpga::TX_CTRL:
    case fpga::TX_ADDR:
    case fpga::TX_END:
    case fpga::TX_COUNT_LO:
    case fpga::TX_COUNT_HI:
    case fpga::TX_OFFSET:
    case fpga::TX_CAL:
    case fpga::RX_CAL:
    case fpga::TX_SCALE:
    case fpga::RX_ADDR:
    case fpga::RX_END:
    case fpga::RX_PEAK: stored_[offset] = value; return;
    default: // read-only or unknown
        unexpected_write("FPGA block", offset, value);
        return;
    }
}

void FpgaBlock::write_control(std::uint32_t value)
{
    std::uint32_t rising = value & ~control_;
    spi_->control_changed(control_, value);
    control_ = value;
    if (rising & fpga::kControlRxReset) {
        // The receive path is reset: the sample clock relocks after RX_CTRL runs again.
        rx_reset_seen_ = true;
        pll_locked_ = false;
    }
    if (rising & fpga::kControlPowerOff) {
        // The instrument loses its power; the launcher reads this mark and keeps
        // it off until it is started again.
        try {
            write_file_if_missing(instrument_.state().powered_off_file(), "CONTROL bit 31\n");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "emulator: cannot record power-off: %s\n", error.what());
        }
    }
}

std::uint32_t FpgaBlock::control() const
{
    std::lock_guard lock(mutex_);
    return control_;
}

bool FpgaBlock::pll_locked() const
{
    std::lock_guard lock(mutex_);
    return pll_locked_;
}

} // namespace emu
