#pragma once
// The processor's first USB controller at physical 0xE0002000 (16 pages): its
// ID word and the ULPI viewport through which the PHY's registers are read.
#include <cstdint>
#include <mutex>

#include "emulator/register_model.hpp"

namespace emu {

namespace usb {
enum : std::uint32_t {
    ID = 0x000,
    ULPI_VIEWPORT = 0x170,
};
inline constexpr std::uint32_t kIdValue = 0xE441FA05;
inline constexpr std::uint32_t kUlpiWakeup = 1u << 31;
inline constexpr std::uint32_t kUlpiRun = 1u << 30;
inline constexpr std::uint32_t kUlpiWrite = 1u << 29;
inline constexpr std::uint32_t kUlpiSyncState = 1u << 27;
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
