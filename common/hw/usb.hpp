#pragma once
// The processor's first USB controller at physical 0xE0002000 (16 pages):
// its ID word and the ULPI viewport through which the PHY's registers are
// read and written.
#include <cstdint>

namespace usbc {

inline constexpr std::uint64_t kPhysAddress = 0xE0002000;
inline constexpr std::uint64_t kWindowLength = 0x10000;

enum reg : std::uint32_t {
    ID = 0x000,
    ULPI_VIEWPORT = 0x170,
};

inline constexpr std::uint32_t kIdValue = 0xE441FA05;

// ULPI_VIEWPORT: the PHY register in bits 16-23, data written in bits 0-7,
// data read in bits 8-15.
inline constexpr std::uint32_t kUlpiWakeup = 1u << 31;
inline constexpr std::uint32_t kUlpiRun = 1u << 30; // starts a transfer; clear when done
inline constexpr std::uint32_t kUlpiWrite = 1u << 29;
inline constexpr std::uint32_t kUlpiSyncState = 1u << 27;
inline constexpr std::uint32_t ulpi_read(std::uint32_t phy_register) { return kUlpiRun | phy_register << 16; }

} // namespace usbc
