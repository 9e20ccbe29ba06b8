/*
 * Models how each chip reacts to the words its master delivers. on_word changes the chip's state,
 * and status later derives the lock bits from that state, the CONTROL value and the time since the
 * start word. Lock therefore needs no event of its own: it appears in the first status call made
 * late enough. Words that a chip does not recognise leave the clock generator and synthesiser as
 * they were.
 */
#include "emulator/spi_chips.hpp"

namespace emu {

void AdcChip::on_word(std::uint32_t word, std::uint32_t, std::chrono::steady_clock::time_point)
{
    // Any other word wakes the converter again.
    powered_down_ = word == chips::kAdcPowerDown;
}

// The mask keeps the level within 0 to 63, so that it fits two octal digits; 64 becomes 0.
DacChip::DacChip(std::filesystem::path log, bool handshake_works, unsigned fifo_level)
    : SpiChip(std::move(log)), handshake_works_(handshake_works), fifo_level_(fifo_level & 63)
{}

std::uint8_t DacChip::value(unsigned address) const
{
    switch (address) {
    // One octal digit per nibble: level 29 gives 3 and 5, read as 0x35.
    case chips::kDacFifoLevel: return static_cast<std::uint8_t>((fifo_level_ / 8) << 4 | fifo_level_ % 8);
    case chips::kDacResetFlag:
        // A broken handshake: the reset flag never shows.
        return handshake_works_ && (regs_[chips::kDacResetFlag] & 1) ? 3 : 0;
    default: return regs_[address];
    }
}

void DacChip::on_word(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point)
{
    // Cleared first, so that a write or an unpowered word does not leave an earlier read's byte
    // behind.
    read_back_ = 0;
    if (!(control & fpga::kControlDacEnable))
        return; // unpowered: nothing answers
    unsigned address = chips::dac_register(word);
    if (word & chips::kDacRead)
        read_back_ = value(address);
    else
        regs_[address] = static_cast<std::uint8_t>(word & 0xFF);
}

ClkGenChip::ClkGenChip(std::filesystem::path log, bool external_reference, bool can_lock)
    : SpiChip(std::move(log)), external_reference_(external_reference), can_lock_(can_lock)
{}

void ClkGenChip::on_word(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now)
{
    if (word == chips::kReset) {
        started_ = false;
        powered_down_ = false;
    } else if (word == chips::kClkGenPowerDown) {
        started_ = false;
        powered_down_ = true;
    } else if (word == chips::kClkGenStart) {
        started_ = true;
        // The reference is latched here; a later CONTROL change has no effect until the next start
        // word.
        external_ = !(control & fpga::kControlInternalRef);
        started_at_ = now;
    }
}

std::uint32_t ClkGenChip::status(std::uint32_t, std::chrono::steady_clock::time_point now) const
{
    std::uint32_t status = external_reference_ ? 0 : fpga::kStatusExtRefLost;
    // The internal oscillator is always present; the external input counts only if one is
    // connected.
    bool reference = !external_ || external_reference_;
    if (started_ && can_lock_ && reference && now >= started_at_ + spi::kLockTime)
        status |= fpga::kStatusClkGenLocked;
    return status;
}

SynthChip::SynthChip(std::filesystem::path log, bool can_lock) : SpiChip(std::move(log)), can_lock_(can_lock) {}

void SynthChip::on_word(std::uint32_t word, std::uint32_t, std::chrono::steady_clock::time_point now)
{
    if (word == chips::kReset) {
        variant_ = -1;
    } else if (word == chips::kSynthStart[0] || word == chips::kSynthStart[1]) {
        variant_ = word == chips::kSynthStart[1] ? 1 : 0;
        // Sending a start word again restarts the wait for lock.
        started_at_ = now;
    }
}

std::uint32_t SynthChip::status(std::uint32_t control, std::chrono::steady_clock::time_point now) const
{
    // The mask spans more than one bit, so the comparison demands all of them; a plain test would
    // accept just one.
    bool enabled = (control & fpga::kControlSynthEnable) == fpga::kControlSynthEnable;
    if (variant_ >= 0 && enabled && can_lock_ && now >= started_at_ + spi::kLockTime)
        return fpga::kStatusSynthLocked;
    return 0;
}

void SynthChip::control_changed(std::uint32_t before, std::uint32_t after)
{
    if ((before & fpga::kControlSynthEnable) && !(after & fpga::kControlSynthEnable))
        variant_ = -1;
}

} // namespace emu
