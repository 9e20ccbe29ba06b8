#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "emulator/bitstream.hpp"
#include "emulator/instrument.hpp"
#include "emulator/state.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;
using tessiv::testkit::write_text;

namespace fs = std::filesystem;
using emu::read_file;

namespace {

std::uint32_t u32_at(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s.at(at + i));
    return v;
}

} // namespace

struct ExpectedFile {
    const char* path;
    std::size_t size;
};

class StateDefaults : public testing::TestWithParam<ExpectedFile> {
protected:
    TempDir dir;
};

TEST_P(StateDefaults, FileExistsWithItsSize)
{
    emu::create_state_defaults(emu::StateDir(dir.path()), {});
    auto file = dir / GetParam().path;
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(fs::file_size(file), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateDefaults,
    testing::Values(ExpectedFile{"/dev/mem", 0}, ExpectedFile{"/dev/uio0", 0}, ExpectedFile{"/dev/dma", 0},
                    ExpectedFile{"/dev/mtd0", 65536}, ExpectedFile{"/dev/mtd1", 65536},
                    ExpectedFile{"/dev/mtd3", 216320}, ExpectedFile{"/dev/mtd5", 256}, ExpectedFile{"/dev/mtd6", 256},
                    ExpectedFile{"/dev/mtd9", 65536}, ExpectedFile{"/sys/class/gpio/export", 0},
                    ExpectedFile{"/sys/class/gpio/unexport", 0}, ExpectedFile{"/sys/class/gpio/gpio915/direction", 3},
                    ExpectedFile{"/sys/class/gpio/gpio916/value", 2}, ExpectedFile{"/sys/class/gpio/gpio921/value", 2},
                    ExpectedFile{"/sys/class/gpio/gpio960/value", 2},
                    ExpectedFile{"/sys/class/udc/ci_hdrc.0/state", 13},
                    ExpectedFile{"/sys/class/xdevcfg/xdevcfg/device/prog_done", 1},
                    ExpectedFile{"/sys/bus/pci/devices/0000:01:00.0/config", 256},
                    ExpectedFile{"/sys/bus/pci/devices/0000:01:00.0/resource0", 8192},
                    ExpectedFile{"/sys/bus/pci/devices/0000:01:00.0/enable", 2}));

TEST(StateDefaultsContent, FactoryRecords)
{
    TempDir dir;
    emu::StateDefaults defaults;
    defaults.serial = 0x00BEEF;
    defaults.address = 0x7F000002;
    emu::create_state_defaults(emu::StateDir(dir.path()), defaults);

    std::string boot = read_file(dir / "/dev/mtd1");
    ASSERT_EQ(boot.size(), 65536u);
    // Block 1: "80" NUL-terminated.
    EXPECT_STREQ(boot.c_str() + 256, "80");
    // Block 3: DHCP, address, mask, gateway.
    EXPECT_EQ(u32_at(boot, 768), 1u);
    EXPECT_EQ(u32_at(boot, 772), 0x7F000002u);
    EXPECT_EQ(u32_at(boot, 776), 0xFF000000u);
    EXPECT_EQ(u32_at(boot, 780), 0u);
    // Blocks nobody wrote are erased flash.
    EXPECT_EQ(static_cast<unsigned char>(boot[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(boot[65535]), 0xFF);

    std::string name = read_file(dir / "/dev/mtd5");
    EXPECT_STREQ(name.c_str(), "Tessiv30 emulated");
    EXPECT_EQ(name.back(), '\0');
    std::string manufacturing = read_file(dir / "/dev/mtd6");
    EXPECT_STREQ(manufacturing.c_str(), "Emulated Tessiv30, serial 00BEEF");

    EXPECT_EQ(read_file(dir / "/sys/class/udc/ci_hdrc.0/state"), "not attached\n");
    EXPECT_EQ(read_file(dir / "/sys/class/xdevcfg/xdevcfg/device/prog_done"), "0");
    EXPECT_TRUE(emu::parse_bitstream(read_file(dir / "/home/app/Tessiv30.bit.bin")).has_value());
    EXPECT_TRUE(fs::is_directory(dir / "/home/root"));
    EXPECT_TRUE(fs::is_directory(dir / "/sys/kernel/config/device-tree/overlays"));
    EXPECT_GT(fs::file_size(dir / "/lib/firmware/pcie.dtbo"), 0u);
}

TEST(StateDefaultsContent, ExistingFilesAreNeverOverwritten)
{
    TempDir dir;
    write_text(dir / "/dev/mtd5", "My bench unit");
    write_text(dir / "/dev/mtd1", "short");
    write_text(dir / "/home/app/Tessiv30.bit.bin", "not a bitstream");
    emu::StateDir state(dir.path());
    emu::create_state_defaults(state, {});
    emu::create_state_defaults(state, {});
    EXPECT_EQ(read_file(dir / "/dev/mtd5"), "My bench unit");
    EXPECT_EQ(read_file(dir / "/dev/mtd1"), "short");
    EXPECT_EQ(read_file(dir / "/home/app/Tessiv30.bit.bin"), "not a bitstream");
    // What was missing is still created around them.
    EXPECT_EQ(fs::file_size(dir / "/dev/mtd3"), 216320u);
}

TEST(StateDefaultsContent, InstrumentUsesSerialKnobAndResetsProgDone)
{
    TempDir dir;
    write_text(dir / "emulator.conf", "serial = 123ABC\n");
    write_text(dir / "/sys/class/xdevcfg/xdevcfg/device/prog_done", "1");
    emu::Instrument instrument(dir.path());
    EXPECT_STREQ(read_file(dir / "/dev/mtd6").c_str(), "Emulated Tessiv30, serial 123ABC");
    // A fresh power-up: the FPGA is not configured.
    EXPECT_EQ(read_file(dir / "/sys/class/xdevcfg/xdevcfg/device/prog_done"), "0");
}

TEST(StateDir, PathsStayInsideTheRoot)
{
    emu::StateDir state("/tmp/root-x");
    EXPECT_EQ(state.path("/dev/mtd1"), fs::path("/tmp/root-x/dev/mtd1"));
    EXPECT_EQ(state.path("/sys/./class/../class/gpio"), fs::path("/tmp/root-x/sys/class/gpio"));
    EXPECT_EQ(state.path("/../../etc/passwd"), fs::path("/tmp/root-x/etc/passwd"));
    EXPECT_EQ(state.path("dev/mem"), fs::path("/tmp/root-x/dev/mem"));
    EXPECT_EQ(emu::StateDir("/tmp/root-x/").root(), fs::path("/tmp/root-x"));
}

TEST(StateDefaultsContent, BadConfigurationIsAnErrorNamingTheKey)
{
    TempDir dir;
    write_text(dir / "emulator.conf", "sample_pll = lock\nturbo = on\n");
    try {
        emu::Instrument instrument(dir.path());
        FAIL() << "accepted";
    } catch (const emu::ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find("\"turbo\""), std::string::npos) << error.what();
    }
}
