#pragma once
// The chips behind the FPGA's serial masters (hw/fpga.hpp: *_SPI registers
// and their busy bits): the command words whose meaning both the drivers
// (device/rf) and the chip models (emulator/spi_chips.hpp) rely on. The rest
// of each configuration sequence is the drivers' own.
#include <cstdint>

namespace chips {

// Clock generator and synthesiser: resets the chip.
inline constexpr std::uint32_t kReset = 0x00000017;

// Clock generator: the last configuration word starts its PLLs on the
// reference that CONTROL bit 30 selects at that moment.
inline constexpr std::uint32_t kClkGenStart = 0x1880032F;
inline constexpr std::uint32_t kClkGenPowerDown = 0x0A26002D;

inline constexpr std::uint32_t kAdcPowerDown = 0x0C42;

// Synthesiser: the last configuration word, one per variant (0 and 1).
inline constexpr std::uint32_t kSynthStart[2] = {0x00001030, 0x00001080};

// DAC words: bit 23 reads (the byte comes back in DAC_SPI bits 0-7), bits
// 8-14 the register, bits 0-7 the data written.
inline constexpr std::uint32_t kDacRead = 1u << 23;
constexpr std::uint32_t dac_read(std::uint32_t reg) { return kDacRead | reg << 8; }
constexpr std::uint32_t dac_register(std::uint32_t word) { return (word >> 8) & 0x7F; }
// Reads the FIFO level L as (L / 8) << 4 | L % 8.
inline constexpr std::uint32_t kDacFifoLevel = 0x24;
// Reads 3 while its bit 0 was last written 1 (reset flag set and
// acknowledged), 0 after it was written 0.
inline constexpr std::uint32_t kDacResetFlag = 0x25;

} // namespace chips
