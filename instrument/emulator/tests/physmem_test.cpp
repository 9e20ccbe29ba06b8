/*
 * Checks how the emulator maps bus addresses to host memory: which ranges are valid, that
 * overlapping views share the same bytes and that unused memory reads as zero. The range table is
 * built from the region constants and probes the edges, where to_virt has to return null for a
 * range that leaves mapped memory. The last test covers the free function bus_to_virt, which
 * depends on an instrument having been activated.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "emulator/instrument.hpp"
#include "emulator/physmem.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;

namespace bus = emu::bus;

class PhysicalMemoryTest : public testing::Test {
protected:
    emu::PhysicalMemory memory;
};

struct Range {
    std::uint64_t bus;
    std::uint64_t length;
    bool valid;
};

class BusRanges : public PhysicalMemoryTest, public testing::WithParamInterface<Range> {};

TEST_P(BusRanges, ValidExactlyInsideTheRegions)
{
    auto [address, length, valid] = GetParam();
    void* p = memory.to_virt(address, length);
    EXPECT_EQ(p != nullptr, valid) << std::hex << address << " +" << length;
    if (p) {
        // Touch both ends: the pages are really there.
        auto* bytes = static_cast<unsigned char*>(p);
        bytes[0] = 0xA5;
        // Needs a length of at least 1, which the valid rows of the table keep.
        bytes[length - 1] = 0x5A;
        EXPECT_EQ(memory.to_bus(p), address);
    }
}

// Rows come in pairs around an edge: 8 bytes before the end of the DMA region fit, 9 do not. In
// the last row address plus length wraps past 64 bits to 4, so a check that only compares that sum
// with a region's end would be fooled.
INSTANTIATE_TEST_SUITE_P(
    Table, BusRanges,
    testing::Values(Range{bus::dma_base, 4096, true}, Range{bus::dma_base, bus::dma_size, true},
                    Range{bus::dma_base + bus::dma_size - 8, 8, true},
                    Range{bus::dma_base + bus::dma_size - 8, 9, false}, // runs into the gap
                    Range{bus::dma_base - 4, 8, false}, Range{0x28000000, 4, false}, Range{0x2FFFFFFC, 4, false},
                    Range{bus::reserved_base, bus::reserved_size, true},
                    Range{bus::rx_ring_base - 16, 32, true}, // reserved into receive ring: contiguous
                    Range{bus::rx_ring_base, bus::rx_ring_size, true}, Range{bus::tx_ring_base - 4, 8, true},
                    Range{bus::tx_ring_base, bus::tx_ring_size, true},
                    Range{bus::tx_ring_base + bus::tx_ring_size - 4, 8, false}, Range{0x40000000, 4, false},
                    Range{0, 4, false}, Range{~0ull - 3, 8, false}));

TEST_F(PhysicalMemoryTest, OneMemoryForEveryBusAddress)
{
    auto* ring = static_cast<std::uint32_t*>(memory.to_virt(bus::rx_ring_base, bus::rx_ring_size));
    // Element 1000 of 4-byte words is byte offset 4000, the address looked up next.
    ring[1000] = 0xCAFEF00D;
    auto* word = static_cast<std::uint32_t*>(memory.to_virt(bus::rx_ring_base + 4000, 4));
    EXPECT_EQ(*word, 0xCAFEF00Du);
    // Untouched memory reads as zero.
    auto* dma = static_cast<unsigned char*>(memory.to_virt(bus::dma_base + 12345, 1));
    EXPECT_EQ(*dma, 0);
    // The object itself lies outside the mapped regions; the answer for that is all ones, as 0
    // could be mistaken for an address.
    EXPECT_EQ(memory.to_bus(&memory), ~0ull);
}

TEST(BusToVirt, UsesTheActiveInstrument)
{
    EXPECT_EQ(emu::bus_to_virt(bus::dma_base, 4), nullptr) << "no active instrument";
    TempDir dir;
    {
        // The inner scope ends the instrument's life before the last check.
        emu::Instrument instrument(dir.path());
        instrument.activate();
        EXPECT_EQ(emu::bus_to_virt(bus::tx_ring_base, 4), instrument.memory().to_virt(bus::tx_ring_base, 4));
        EXPECT_NE(emu::bus_to_virt(bus::tx_ring_base, 4), nullptr);
    }
    EXPECT_EQ(emu::bus_to_virt(bus::dma_base, 4), nullptr) << "destruction deactivates";
}
