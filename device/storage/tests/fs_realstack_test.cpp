// The crash runner (crash_runner.hpp) on the emulated SSD, through the real
// transfer engine and NVMe driver: the SSD loses power after a write
// command (whole or torn), is power-cycled, the engine restarted and the
// disk mounted again. Each cut costs a driver restart that waits out the
// admin commands of a controller without power, so the SSD takes a
// schedule of powers of two and the tear modes in turn; the in-memory disk
// takes every command in every mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "crash_runner.hpp"
#include "emulator/ssd.hpp"
#include "platform/emulated/backend.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme_io.hpp"
#include "testkit/instrument_environment.hpp"
#include "testkit/temp_dir.hpp"

namespace {

class ssd_disk : public crash::disk {
public:
    ~ssd_disk() override { stop(); }

    // A new instrument every time: the SSD's image holds what the last run
    // left, so the setup is made again.
    void prepare(const crash::script& s) override
    {
        stop();
        dir_ = tessiv::testkit::make_temp_dir("tessiv-fs");
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(crash::total_blocks(s) * s.block_size)},
                             {"ssd_block_size", std::to_string(s.block_size)},
                             // A controller without power answers no admin command.
                             {"ssd_timeout", "1"}};
        platform::emulated::start(dir_.string(), "127.0.0.1", options);
        ASSERT_EQ(nvme_io::init(), 0);
        running_ = true;
        testing::internal::CaptureStdout();
        const int mounted = init_filesystem(nvme_io::disk());
        s.setup();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(mounted, 0);
        ssd().set_fault({});   // write commands count from here
    }
    block_device& device() override { return nvme_io::disk(); }
    std::uint64_t write_commands() override { return ssd().write_commands(); }
    void cut_power_after(std::uint64_t k, std::optional<std::uint64_t> torn_blocks) override
    {
        emu::SsdFault fault;
        fault.power_cut_after_writes = k;
        fault.torn_write = torn_blocks.has_value();
        if (torn_blocks)
            fault.torn_blocks = static_cast<std::uint32_t>(*torn_blocks);
        ssd().set_fault(fault);
    }
    bool powered() override { return !ssd().power_lost(); }
    int power_on_and_mount(std::string* log) override
    {
        nvme_io::shutdown();
        ssd().power_cycle();
        if (nvme_io::init() != 0)
            return 0;
        testing::internal::CaptureStdout();
        const int mounted = init_filesystem(nvme_io::disk());
        *log = testing::internal::GetCapturedStdout();
        return mounted;
    }

private:
    emu::Ssd& ssd() { return *platform::emulated::instrument()->model<emu::Ssd>(emu::Ssd::kNodePath, 0); }

    void stop()
    {
        if (running_)
            nvme_io::shutdown();
        running_ = false;
        if (!dir_.empty()) {
            tessiv::testkit::expect_no_unexpected_register_accesses(platform::emulated::instrument());
            platform::emulated::stop();
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    std::filesystem::path dir_;
    bool running_ = false;
};

class RealStack : public testing::TestWithParam<std::size_t> {};

TEST_P(RealStack, PowerCutAtPowersOfTwo)
{
    const crash::script& s = crash::scripts()[GetParam()];
    ssd_disk disk;
    const crash::run_result r = crash::run(disk, s, crash::powers_of_two, crash::tears::in_turn);
    std::printf("real stack, %s: %llu crash points (of %llu write commands)\n", s.name,
                static_cast<unsigned long long>(r.points), static_cast<unsigned long long>(r.commands));
}

INSTANTIATE_TEST_SUITE_P(Scripts, RealStack, testing::Range<std::size_t>(0, crash::scripts().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::string(crash::scripts()[info.param].name);
                         });

} // namespace
