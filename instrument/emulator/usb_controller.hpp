#pragma once
// The processor's first USB controller at physical 0xE0002000 (16 pages,
// hw/usb.hpp): its ID word and the ULPI viewport through which the PHY's
// registers are read.
#include <cstdint>
#include <mutex>

#include "common/hw/usb.hpp"
#include "emulator/register_model.hpp"

namespace emu {

namespace usb {
using namespace ::usbc; // the controller as hw/usb.hpp defines it
// The PHY's identification registers.
inline constexpr std::uint16_t kPhyVendor = 0x0424;
inline constexpr std::uint16_t kPhyProduct = 0x0007;
} // namespace usb

class UsbController : public RegisterModel {
public:
    UsbController();

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

private:
    std::mutex mutex_;
    std::uint32_t viewport_ = usb::kUlpiSyncState;
    std::uint8_t phy_[64] = {};
};

} // namespace emu
