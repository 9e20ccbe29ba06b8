/*
 * Reserves one contiguous host range that spans the bus regions and opens only the regions
 * themselves for access, so translating an address either way is a single offset from kLow.
 * to_virt() and to_bus() both ask covered() whether the address belongs to a region. The layout is
 * fixed once the constructor returns, which is why these lookups need no lock.
 */
#include "emulator/physmem.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <system_error>

#include "emulator/instrument.hpp"

namespace emu {
namespace {

constexpr MemoryRegion kRegions[] = {
    {"dma", bus::dma_base, bus::dma_size},
    {"reserved", bus::reserved_base, bus::reserved_size},
    {"rx_ring", bus::rx_ring_base, bus::rx_ring_size},
    {"tx_ring", bus::tx_ring_base, bus::tx_ring_size},
};

// One reservation from the lowest region to the end of the highest; the gaps
// between regions stay inaccessible (PROT_NONE) so a stray pointer faults.
constexpr std::uint64_t kLow = bus::dma_base;
constexpr std::uint64_t kHigh = bus::tx_ring_base + bus::tx_ring_size;

// Whether [bus, bus + length) is covered by regions, allowing adjacent ones.
bool covered(std::uint64_t bus, std::uint64_t length)
{
    std::uint64_t at = bus;
    const std::uint64_t end = bus + length;
    // A sum that wraps past 2^64 would otherwise leave at >= end from the start and pass as
    // covered.
    if (end < bus)
        return false;
    bool progressed = true;
    // Hops from region end to region end: 0x20 bytes at 0x37FFFFF0 start in "reserved", move to
    // 0x38000000, and "rx_ring" carries them past the end. A pass that matches no region has met a
    // gap and stops the loop.
    while (at < end && progressed) {
        progressed = false;
        for (const auto& r : kRegions)
            if (at >= r.bus && at < r.bus + r.length) {
                at = r.bus + r.length;
                progressed = true;
            }
    }
    return at >= end;
}

} // namespace

PhysicalMemory::PhysicalMemory() : span_(kHigh - kLow)
{
    void* p = ::mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "reserving emulated physical memory");
    base_ = static_cast<unsigned char*>(p);
    for (const auto& r : kRegions) {
        if (::mprotect(base_ + (r.bus - kLow), r.length, PROT_READ | PROT_WRITE) != 0) {
            // Saved before munmap can overwrite it. The destructor does not run when a constructor
            // throws, so the range is released here.
            int error = errno;
            ::munmap(base_, span_);
            throw std::system_error(error, std::generic_category(), "mapping emulated physical memory");
        }
    }
}

PhysicalMemory::~PhysicalMemory()
{
    if (base_)
        ::munmap(base_, span_);
}

void* PhysicalMemory::to_virt(std::uint64_t bus, std::size_t length) const
{
    // An empty range would count as covered at any address; checked as one byte, it still gives
    // nullptr in a gap.
    if (length == 0)
        length = 1;
    if (!covered(bus, length))
        return nullptr;
    return base_ + (bus - kLow);
}

std::uint64_t PhysicalMemory::to_bus(const void* address) const
{
    auto p = static_cast<const unsigned char*>(address);
    if (p < base_ || p >= base_ + span_)
        return ~std::uint64_t{0};
    std::uint64_t bus = kLow + static_cast<std::uint64_t>(p - base_);
    return covered(bus, 1) ? bus : ~std::uint64_t{0};
}

std::span<const MemoryRegion> PhysicalMemory::regions() { return kRegions; }

void* bus_to_virt(std::uint64_t bus, std::size_t length)
{
    Instrument* instrument = Instrument::active();
    return instrument ? instrument->memory().to_virt(bus, length) : nullptr;
}

} // namespace emu
