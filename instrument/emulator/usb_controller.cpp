#include "emulator/usb_controller.hpp"

namespace emu {
namespace {

// ULPI registers with set (+1) and clear (+2) aliases.
bool has_aliases(std::uint32_t reg)
{
    return reg == 0x04 || reg == 0x07 || reg == 0x0A || reg == 0x0D || reg == 0x10 || reg == 0x16;
}

// The alias' base register, or the register itself.
std::uint32_t base_of(std::uint32_t reg)
{
    for (std::uint32_t base : {0x04u, 0x07u, 0x0Au, 0x0Du, 0x10u, 0x16u})
        if (reg > base && reg <= base + 2)
            return base;
    return reg;
}

} // namespace

UsbController::UsbController()
{
    phy_[0x00] = usb::kPhyVendor & 0xFF;
    phy_[0x01] = usb::kPhyVendor >> 8;
    phy_[0x02] = usb::kPhyProduct & 0xFF;
    phy_[0x03] = usb::kPhyProduct >> 8;
    phy_[0x04] = 0x41; // function control: full-speed transceiver, not suspended
    phy_[0x07] = 0x00; // interface control
    phy_[0x0A] = 0x06; // OTG control: D+ and D- pull-downs
    phy_[0x0D] = 0x1F; // USB interrupt enable rising
    phy_[0x10] = 0x1F; // USB interrupt enable falling
    phy_[0x16] = 0x00; // scratch
}

std::uint32_t UsbController::read(std::uint32_t offset)
{
    std::lock_guard lock(mutex_);
    switch (offset) {
    case usb::ID: return usb::kIdValue;
    case usb::ULPI_VIEWPORT: return viewport_;
    default: unexpected_read("USB controller", offset); return 0;
    }
}

void UsbController::write(std::uint32_t offset, std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    if (offset != usb::ULPI_VIEWPORT) {
        unexpected_write("USB controller", offset, value);
        return;
    }
    if (!(value & usb::kUlpiRun))
        return;
    std::uint32_t reg = (value >> 16) & 0xFF;
    std::uint8_t data = 0;
    if (reg < sizeof phy_) {
        std::uint32_t base = base_of(reg);
        if (value & usb::kUlpiWrite) {
            std::uint8_t v = value & 0xFF;
            if (has_aliases(base) && reg == base + 1)
                phy_[base] |= v;
            else if (has_aliases(base) && reg == base + 2)
                phy_[base] &= static_cast<std::uint8_t>(~v);
            else if (reg >= 0x04) // identification registers are read-only
                phy_[base] = v;
        }
        data = phy_[base];
    }
    // The transfer completes at once: run clear, the PHY in sync, data in 15:8.
    viewport_ = usb::kUlpiSyncState | reg << 16 | std::uint32_t{data} << 8;
}

} // namespace emu
