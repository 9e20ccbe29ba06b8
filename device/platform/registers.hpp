#pragma once
// A window of 32-bit device registers. This is the only way device code reads
// or writes a register: on the instrument the accessors are volatile loads and
// stores on a page mapped from physical memory; on the emulated instrument the
// page belongs to a hardware model that reacts to each write at once.
//
// Contract: offsets are byte offsets, multiples of 4, inside the mapped
// length. Every access reaches the device immediately and in program order.
// A window is not thread-safe by itself; callers serialise as the owning
// module says (regs::regs_mutex for the FPGA block, xadc_mutex for the XADC).
#include <cstdint>

namespace platform {

class Registers {
public:
    virtual ~Registers() = default;
    virtual std::uint32_t read(std::uint32_t offset) const = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;

    // 64-bit registers are two 32-bit halves, low half first.
    std::uint64_t read64(std::uint32_t offset) const
    {
        std::uint64_t lo = read(offset);
        std::uint64_t hi = read(offset + 4);
        return lo | (hi << 32);
    }
    void write64(std::uint32_t offset, std::uint64_t value)
    {
        write(offset, static_cast<std::uint32_t>(value));
        write(offset + 4, static_cast<std::uint32_t>(value >> 32));
    }
};

} // namespace platform
