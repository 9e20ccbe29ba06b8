/*
 * Answers the processor's accesses to the device-configuration page: MCTRL, XADC_CFG and XADC_MASK
 * are values kept under the mutex, while the other XADC registers go straight to the Xadc model
 * without that mutex held.
 */
#include "emulator/devcfg.hpp"

#include "emulator/instrument.hpp"

namespace emu {

DevCfg::DevCfg(Instrument& instrument) : instrument_(instrument), xadc_(instrument) {}

std::uint32_t DevCfg::read(std::uint32_t offset)
{
    switch (offset) {
    case devcfg::MCTRL: {
        std::lock_guard lock(mutex_);
        // The configured bit is worked out at each read from whether the instrument has a design
        // at that moment, so it follows a change without any write to MCTRL.
        std::uint32_t value = mctrl_ & ~devcfg::kMctrlConfigured;
        if (instrument_.design())
            value |= devcfg::kMctrlConfigured;
        return value;
    }
    case devcfg::XADC_CFG: {
        std::lock_guard lock(mutex_);
        return xadc_cfg_;
    }
    case devcfg::XADC_MASK: {
        std::lock_guard lock(mutex_);
        return xadc_mask_;
    }
    case devcfg::XADC_MSTS: return xadc_.status();
    case devcfg::XADC_RD: return xadc_.read_result();
    case devcfg::XADC_MCTL: return xadc_.control();
    default: unexpected_read("DevCfg", offset); return 0;
    }
}

void DevCfg::write(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case devcfg::MCTRL: {
        std::lock_guard lock(mutex_);
        mctrl_ = value & ~devcfg::kMctrlConfigured; // bit 8 is read-only
        return;
    }
    case devcfg::XADC_CFG: {
        std::lock_guard lock(mutex_);
        xadc_cfg_ = value;
        return;
    }
    case devcfg::XADC_MASK: {
        std::lock_guard lock(mutex_);
        xadc_mask_ = value;
        return;
    }
    case devcfg::XADC_WR: xadc_.write_command(value); return;
    case devcfg::XADC_MCTL: xadc_.write_control(value); return;
    // XADC_MSTS and XADC_RD have no case above, so writes to them end here too.
    default: unexpected_write("DevCfg", offset, value); return;
    }
}

} // namespace emu
