#pragma once
// The FPGA register block at physical 0x40000000.
#include <cstdint>
#include <mutex>

#include "platform/registers.hpp"

namespace regs {

enum : std::uint32_t {
    CONTROL = 0x000,
    ADC_SPI = 0x004,
    DAC_SPI = 0x008,
    CLKGEN_SPI = 0x00C,
    SYNTH_SPI = 0x010,
    ATTEN = 0x018,
    FAN = 0x01C,
    STATUS = 0x024,
    POWER_GOOD = 0x02C,
    SERIAL = 0x030,
    COUNTER_LO = 0x034,
    COUNTER_HI = 0x038,
    VERSION = 0x100,
    DATE = 0x108,
    TIME = 0x10C,
    TX_CTRL = 0x200,
    TX_ADDR = 0x204,
    TX_END = 0x208,
    TX_COUNT_LO = 0x20C,
    TX_COUNT_HI = 0x210,
    TX_OFFSET = 0x214,
    TX_CAL = 0x218,
    RX_CAL = 0x21C,
    TX_SCALE = 0x220,
    RX_CTRL = 0x300,
    RX_ADDR = 0x304,
    RX_END = 0x308,
    RX_PEAK = 0x30C,
};

inline constexpr std::uint64_t fpga_phys_addr = 0x40000000;

// Null until map() succeeds.
extern platform::Registers* registers;
// Held for every register access after start-up.
extern std::mutex regs_mutex;

void map();
void version();

// Register accessors. The caller holds regs_mutex (except during start-up
// before the service threads exist).
inline std::uint32_t read(std::uint32_t offset) { return registers->read(offset); }
inline void write(std::uint32_t offset, std::uint32_t value) { registers->write(offset, value); }
inline void set_bits(std::uint32_t offset, std::uint32_t mask) { write(offset, read(offset) | mask); }
inline void clear_bits(std::uint32_t offset, std::uint32_t mask) { write(offset, read(offset) & ~mask); }

} // namespace regs

std::uint32_t FPGAgetSerialNumber(int print);
