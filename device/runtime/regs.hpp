#pragma once
// The FPGA register block at physical 0x40000000.
#include <cstdint>
#include <mutex>

#include "common/hw/fpga.hpp"
#include "platform/registers.hpp"

namespace regs {

// The register names of the FPGA block (hw/fpga.hpp, with its bits).
using enum fpga::reg;

inline constexpr std::uint64_t fpga_phys_addr = fpga::kPhysAddress;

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
