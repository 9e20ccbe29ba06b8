/*
 * Tests how register windows are registered, resolved and kept per instrument, and how stray
 * accesses are counted. A scratch window is registered with a factory, and map_window then finds
 * the model for a node, address and length and reports the offset inside the window. Counting the
 * factory's calls shows when models are created. The later tests use the standard windows: stray
 * accesses to them must add up in the instrument, and the USB controller must answer through its
 * ULPI viewport.
 */
#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "emulator/usb_controller.hpp"
#include "instrument_fixture.hpp"

namespace {

// Shared by the whole process and never reset, so tests compare it with a value taken at their
// start.
std::atomic<int> g_made{0};

class Scratch : public emu::RegisterModel {
public:
    // Offsets are in bytes and the array is in words, hence the division by 4. The limit works out
    // at 4096 bytes; beyond it a read gives 0 and a write is dropped.
    std::uint32_t read(std::uint32_t offset) override { return offset < sizeof words / 4 * 4 ? words[offset / 4] : 0; }
    void write(std::uint32_t offset, std::uint32_t value) override
    {
        if (offset < sizeof words)
            words[offset / 4] = value;
    }
    // 1024 words of 4 bytes fill exactly the 0x1000 bytes registered for the window.
    std::uint32_t words[1024] = {};
};

} // namespace

class RegistryTest : public InstrumentTest {
protected:
    static void SetUpTestSuite()
    {
        // Registration names no instrument: the factory is kept, and each instrument gets its own
        // model from it.
        emu::register_window("/dev/scratch", 0x10000, 0x1000, [](emu::Instrument&) {
            ++g_made;
            return std::make_unique<Scratch>();
        });
    }
};

TEST_F(RegistryTest, WindowsResolveInsideTheirRangeOnly)
{
    std::uint32_t inside = 0;
    auto* whole = instrument().map_window("/dev/scratch", 0x10000, 0x1000, &inside);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(inside, 0u);
    auto* part = instrument().map_window("/dev/scratch", 0x10800, 0x100, &inside);
    EXPECT_EQ(part, whole) << "one model per window";
    // 0x10800 lies 0x800 above the window's base.
    EXPECT_EQ(inside, 0x800u);

    errno = 0;
    // Starts inside but would end at 0x11800, past the window's end at 0x11000. A range must fit
    // as a whole; the next one fails because it starts below the base.
    EXPECT_EQ(instrument().map_window("/dev/scratch", 0x10800, 0x1000, &inside), nullptr);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(instrument().map_window("/dev/scratch", 0xF000, 0x10, &inside), nullptr);
    EXPECT_EQ(instrument().map_window("/dev/other", 0x10000, 4, &inside), nullptr);
    EXPECT_EQ(instrument().map_window(emu::kMemNode, 0x50000000, 4, &inside), nullptr);
}

TEST_F(RegistryTest, EachInstrumentHasItsOwnModels)
{
    int before = g_made;
    emu::Instrument& first = make();
    std::uint32_t inside = 0;
    auto* a = first.map_window("/dev/scratch", 0x10000, 4, &inside);
    a->write(0, 77);
    EXPECT_EQ(first.map_window("/dev/scratch", 0x10000, 4, &inside)->read(0), 77u);
    // Two lookups, one model: the second mapping must reuse the first, or the 77 written above
    // would be gone.
    EXPECT_EQ(g_made, before + 1);

    TempDir other_dir;
    emu::Instrument second(other_dir.path());
    auto* b = second.map_window("/dev/scratch", 0x10000, 4, &inside);
    // Both instruments are alive here, so different addresses do prove different models.
    EXPECT_NE(a, b);
    EXPECT_EQ(b->read(0), 0u);
    EXPECT_EQ(g_made, before + 2);
}

TEST_F(RegistryTest, StandardWindowsAreThere)
{
    std::uint32_t inside = 0;
    EXPECT_NE(instrument().map_window(emu::kMemNode, emu::kFpgaBlockAddress, 4096, &inside), nullptr);
    EXPECT_NE(instrument().map_window(emu::kMemNode, emu::kDevCfgAddress, 4096, &inside), nullptr);
    EXPECT_NE(instrument().map_window(emu::kMemNode, emu::kUsbAddress, 16 * 4096, &inside), nullptr);
}

struct StrayAccess {
    const char* name;
    std::uint64_t window;
    std::uint32_t offset; // nothing there, or read only
    // True for a read, which must give 0; false for a write, which must be ignored.
    bool read;
};

class StrayAccessTest : public RegistryTest, public testing::WithParamInterface<StrayAccess> {};

// Each model counts what the hardware would make nothing of, and the
// instrument sums them (every fixture checks the sum is 0 when it ends).
TEST_P(StrayAccessTest, IsIgnoredAndCounted)
{
    const StrayAccess& c = GetParam();
    auto& model = window(c.window);
    if (c.read)
        EXPECT_EQ(model.read(c.offset), 0u);
    else
        model.write(c.offset, 0x12345678);
    EXPECT_EQ(model.unexpected_accesses(), 1u);
    EXPECT_EQ(instrument().unexpected_register_accesses(), 1u);
    // Clearing through the instrument has to reach the models too, as the next check shows; it
    // also satisfies the fixture's TearDown.
    instrument().clear_unexpected_register_accesses();
    EXPECT_EQ(model.unexpected_accesses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StrayAccessTest,
                         testing::Values(StrayAccess{"fpga_read", emu::kFpgaBlockAddress, 0x014, true},
                                         StrayAccess{"fpga_write_status", emu::kFpgaBlockAddress, fpga::STATUS, false},
                                         StrayAccess{"devcfg_read", emu::kDevCfgAddress, 0x000, true},
                                         StrayAccess{"devcfg_write", emu::kDevCfgAddress, devcfg::XADC_RD, false},
                                         StrayAccess{"usb_read", emu::kUsbAddress, 0x004, true},
                                         StrayAccess{"usb_write_id", emu::kUsbAddress, usbc::ID, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, UsbControllerIdAndUlpiViewport)
{
    auto& usb = window(emu::kUsbAddress);
    EXPECT_EQ(usb.read(0), emu::usb::kIdValue);
    // Reads one PHY register through the viewport. Bit 30 starts the transfer, bits 16 to 23 hold
    // the register number and the result comes back in bits 8 to 15: for register 0x16 the command
    // is 0x40160000.
    auto phy = [&](std::uint32_t reg) {
        usb.write(0x170, 0x40000000 | reg << 16);
        std::uint32_t v = usb.read(0x170);
        EXPECT_EQ(v & emu::usb::kUlpiRun, 0u) << "the transfer is done";
        EXPECT_EQ((v >> 16) & 0xFF, reg);
        return (v >> 8) & 0xFF;
    };
    // The 16-bit identifiers are split over two registers each, low byte first.
    EXPECT_EQ(phy(0) | phy(1) << 8, emu::usb::kPhyVendor);
    EXPECT_EQ(phy(2) | phy(3) << 8, emu::usb::kPhyProduct);
    // Writes through the viewport, with the set and clear aliases.
    usb.write(0x170, 0x60000000 | 0x16 << 16 | 0x30);
    EXPECT_EQ(phy(0x16), 0x30u);
    // Bit 29 makes the command a write, with the data in the low byte. Register 0x17 sets bits in
    // 0x16: 0x30 | 0x01 is 0x31.
    usb.write(0x170, 0x60000000 | 0x17 << 16 | 0x01);
    EXPECT_EQ(phy(0x16), 0x31u);
    // Register 0x18 clears the bits given: 0x31 without 0x10 is 0x21.
    usb.write(0x170, 0x60000000 | 0x18 << 16 | 0x10);
    EXPECT_EQ(phy(0x16), 0x21u);
    usb.write(0x170, 0x60000000 | 0x00 << 16 | 0x99);
    EXPECT_EQ(phy(0), emu::usb::kPhyVendor & 0xFF) << "identification is read-only";
}
