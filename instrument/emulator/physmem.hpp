#pragma once
// The emulated instrument's physical memory: the regions that devices read and
// write by bus address. Every model (FPGA sample rings, NVMe SSD) finds a
// buffer from its bus address here, exactly as real bus masters do.
//
// Regions (bus address, length):
//   DMA region of /dev/dma     0x20000000  0x08000000
//   reserved region, /dev/uio0 0x30000000  0x08000000
//   receive ring               0x38000000  0x04000000
//   transmit ring              0x3C000000  0x04000000
// The last three are adjacent, so a range may run from one into the next, as
// on the real bus. Memory is anonymous, MAP_NORESERVE: untouched pages cost
// nothing. Contents start as zero and live as long as the PhysicalMemory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/hw/fpga.hpp"

namespace emu {

namespace bus {
inline constexpr std::uint64_t dma_base = 0x20000000;
inline constexpr std::uint64_t dma_size = 0x08000000;
inline constexpr std::uint64_t reserved_base = 0x30000000;
inline constexpr std::uint64_t reserved_size = 0x08000000;
inline constexpr std::uint64_t rx_ring_base = fpga::kRxRingStart;
inline constexpr std::uint64_t rx_ring_size = 0x04000000;
inline constexpr std::uint64_t tx_ring_base = fpga::kTxRingStart;
inline constexpr std::uint64_t tx_ring_size = 0x04000000;
} // namespace bus

struct MemoryRegion {
    std::string_view name;
    std::uint64_t bus;
    std::uint64_t length;
};

class PhysicalMemory {
public:
    // Reserves the address space. Throws std::system_error if mmap fails.
    PhysicalMemory();
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    // The host pointer for [bus, bus + length), or nullptr when any byte of
    // it lies outside the regions. Pointers stay valid for the object's life.
    // Thread-safe (the layout never changes); the bytes themselves are shared
    // with every other user, as real memory is.
    void* to_virt(std::uint64_t bus, std::size_t length) const;

    // The bus address of a host pointer into the regions, or ~0 if outside.
    std::uint64_t to_bus(const void* address) const;

    static std::span<const MemoryRegion> regions();

private:
    unsigned char* base_ = nullptr; // host address of bus::dma_base
    std::size_t span_ = 0;
};

// bus_to_virt on the process's active instrument (Instrument::activate), or
// nullptr when there is none. Models that have their Instrument should use
// instrument.memory().to_virt instead.
void* bus_to_virt(std::uint64_t bus, std::size_t length);

} // namespace emu
