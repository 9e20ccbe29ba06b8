#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator/bitstream.hpp"
#include "emulator/devcfg.hpp"
#include "emulator/fpga_block.hpp"
#include "emulator/fpga_config.hpp"
#include "instrument_fixture.hpp"

class FpgaConfigTest : public InstrumentTest {
protected:
    std::string prog_done() { return emu::read_file(dir() / "/sys/class/xdevcfg/xdevcfg/device/prog_done"); }

    // Writes `image` through a fresh open of the port and waits until the load
    // is decided.
    void load(const std::string& image)
    {
        unsigned before = loads_finished();
        int fd = instrument().open_config_port(O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        // In small pieces, as cat does with a big file.
        for (std::size_t at = 0; at < image.size(); at += 7)
            ASSERT_GT(::write(fd, image.data() + at, std::min<std::size_t>(7, image.size() - at)), 0);
        ::close(fd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (loads_finished() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(loads_finished(), before);
    }
    unsigned loads_finished() { return instrument().fpga_loads_finished(); }

    std::uint32_t fpga(std::uint32_t offset) { return window(emu::kFpgaBlockAddress).read(offset); }
    bool configured() { return window(emu::kDevCfgAddress).read(devcfg::MCTRL) & devcfg::kMctrlConfigured; }
};

TEST_F(FpgaConfigTest, ValidImageConfiguresTheFpga)
{
    make();
    emu::BitstreamInfo design;
    design.version[0] = 2, design.version[1] = 0, design.version[2] = 1, design.version[3] = 9;
    design.year = 2023, design.month = 11, design.day = 2;
    load(emu::make_bitstream(design));
    EXPECT_EQ(prog_done(), "1");
    EXPECT_TRUE(configured());
    EXPECT_EQ(fpga(fpga::VERSION), 0x02000109u);
    EXPECT_EQ(fpga(fpga::DATE), design.date_word());
    EXPECT_EQ(fpga(fpga::TIME), design.time_word());
}

TEST_F(FpgaConfigTest, TheDefaultBitstreamFileLoads)
{
    make();
    load(emu::read_file(dir() / "/home/app/Tessiv30.bit.bin"));
    EXPECT_EQ(prog_done(), "1");
    EXPECT_EQ(fpga(fpga::VERSION), emu::BitstreamInfo{}.version_word());
}

TEST_F(FpgaConfigTest, InvalidImageLeavesItUnconfigured)
{
    make();
    load(emu::make_bitstream({}));
    ASSERT_EQ(prog_done(), "1");
    // A new load first unconfigures; garbage then leaves it so.
    load("this is not a bitstream\n");
    EXPECT_EQ(prog_done(), "0");
    EXPECT_FALSE(configured());
    EXPECT_EQ(fpga(fpga::VERSION), 0u);
}

TEST_F(FpgaConfigTest, EmptyLoadIsInvalid)
{
    make();
    load("");
    EXPECT_EQ(prog_done(), "0");
}

TEST_F(FpgaConfigTest, FailKnobRefusesTheOpen)
{
    make("fpga_load = fail\n");
    errno = 0;
    EXPECT_EQ(instrument().open_config_port(O_WRONLY), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(FpgaConfigTest, TimeoutKnobNeverReportsDone)
{
    make("fpga_load = timeout\n");
    load(emu::make_bitstream({}));
    // The load has been decided; give a would-be late done plenty of time.
    std::this_thread::sleep_for(emu::FpgaConfigPort::kConfigureDelay * 10);
    EXPECT_EQ(prog_done(), "0");
    EXPECT_FALSE(configured());
}

TEST_F(FpgaConfigTest, DestroyingTheInstrumentWithALoadOpenDoesNotHang)
{
    make();
    int fd = instrument().open_config_port(O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "TESSIV", 6), 6);
    make(); // destroys the first instrument while the writer is still open
    ::close(fd);
    SUCCEED();
}

// A load's thread is joined once the load is over: many loads in one run do
// not keep a thread (and its stack) each.
TEST_F(FpgaConfigTest, FinishedLoadsLeaveNoThreadsBehind)
{
    make();
    const std::string image = emu::make_bitstream(emu::BitstreamInfo{});
    for (int i = 0; i < 20; ++i)
        load(image);
    // The last load's thread may still be finishing; the others are joined.
    EXPECT_LE(instrument().fpga_load_threads(), 2u);
}
