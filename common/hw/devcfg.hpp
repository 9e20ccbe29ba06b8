#pragma once
// The processor's device-configuration page at physical 0xF8007000: MCTRL
// and the interface to the on-chip sensors (XADC), a command FIFO and a
// read FIFO, pipelined so that each command word written pushes into the
// read FIFO the result of the command before it.
#include <cstddef>
#include <cstdint>

namespace devcfg {

inline constexpr std::uint64_t kPhysAddress = 0xF8007000;
inline constexpr std::uint64_t kWindowLength = 0x1000;

enum reg : std::uint32_t {
    MCTRL = 0x080,
    XADC_CFG = 0x100,
    XADC_INT_STS = 0x104,
    XADC_MASK = 0x108,
    XADC_MSTS = 0x10C,
    XADC_WR = 0x110,
    XADC_RD = 0x114,
    XADC_MCTL = 0x118,
};

inline constexpr std::uint32_t kMctrlConfigured = 1u << 8; // the FPGA is configured (read only)

} // namespace devcfg

namespace xadc {

// XADC_MSTS bits; bits 12-15 count the read FIFO, 16-19 the command FIFO.
inline constexpr std::uint32_t kMstsReadEmpty = 1u << 8;
inline constexpr std::uint32_t kMstsReadFull = 1u << 9;
inline constexpr std::uint32_t kMstsCommandEmpty = 1u << 10;
inline constexpr std::uint32_t kMstsCommandFull = 1u << 11;
// XADC_MCTL: bit 4 holds the interface in reset (bit 0 is cleared with it).
inline constexpr std::uint32_t kMctlReset = 1u << 4;
inline constexpr std::uint32_t kMctlResetBits = kMctlReset | 1u;
inline constexpr std::size_t kFifoDepth = 15;

// Command words: the command in bits 26-29, the register in bits 16-25, the
// data in bits 0-15. Word 0 is a no-operation (it flushes the pipeline).
inline constexpr std::uint32_t kCommandMask = 0x3C000000;
inline constexpr std::uint32_t kCommandRead = 0x04000000;
inline constexpr std::uint32_t kCommandWrite = 0x08000000;
inline constexpr std::uint32_t read_command(std::uint32_t reg) { return kCommandRead | (reg << 16); }
inline constexpr std::uint32_t command_register(std::uint32_t word) { return (word >> 16) & 0x3FF; }
// A result carries the 12-bit reading in bits 4-15.
inline constexpr std::uint16_t reading(std::uint32_t word) { return static_cast<std::uint16_t>((word >> 4) & 0xFFF); }

// Sensor registers: the current value, the minimum and the maximum since
// power-up. Registers from 0x40 are configuration.
struct sensor {
    std::uint8_t current, min, max;
};
inline constexpr sensor kTemperature{0x00, 0x24, 0x20};
inline constexpr sensor kVccInt{0x01, 0x25, 0x21};
inline constexpr sensor kVccAux{0x02, 0x26, 0x22};
inline constexpr sensor kVccBram{0x06, 0x27, 0x23};
inline constexpr sensor kVccPint{0x0D, 0x2C, 0x28};
inline constexpr sensor kVccPaux{0x0E, 0x2D, 0x29};
inline constexpr sensor kVccOddr{0x0F, 0x2E, 0x2A};
inline constexpr std::uint32_t kFirstConfigRegister = 0x40;

// Conversions of a 12-bit reading: degrees C and mV.
inline constexpr double kTemperatureScale = 503.975; // (reading / 4096) * scale - 273.15
inline constexpr double kTemperatureOffset = 273.15;
inline constexpr double kSupplyScale = 3000.0; // (reading / 4096) * scale

} // namespace xadc
