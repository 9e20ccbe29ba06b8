// The crash runner (crash_runner.hpp) on the emulated SSD, through the real
// transfer engine and NVMe driver: the SSD loses power after a write
// command (whole or torn), is power-cycled, the engine restarted and the
// disk mounted again. Each cut costs a driver restart that waits out the
// admin commands of a controller without power, so the SSD takes a
// schedule of powers of two and the tear modes in turn; the in-memory disk
// takes every command in every mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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
    //
    // A setup step that timed out (a wait a loaded machine outlasted) would
    // leave a state the reference run never saw, and every cut would then
    // be judged against the wrong states: the setup is made again, on a
    // fresh instrument, until every step reached the disk.
    void prepare(const crash::script& s) override
    {
        fs_result r = fs_result::timed_out;
        for (int attempt = 0; attempt < crash::kAttempts && r == fs_result::timed_out; ++attempt) {
            start(s.block_size, crash::total_blocks(s));
            testing::internal::CaptureStdout();
            r = s.setup(fs_);
            testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(r, fs_result::ok) << s.name << ": the setup did not reach the disk in any attempt";
        ssd().set_fault({}); // write commands count from here
    }

    // A new instrument with a disk of `blocks` blocks, the engine running,
    // mounted.
    void start(std::uint32_t block_size, std::uint64_t blocks)
    {
        stop();
        dir_ = tessiv::testkit::make_temp_dir("tessiv-fs");
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(blocks * block_size)},
                             {"ssd_block_size", std::to_string(block_size)},
                             // A controller without power answers no admin command.
                             {"ssd_timeout", "1"}};
        platform::emulated::start(dir_.string(), "127.0.0.1", options);
        ASSERT_EQ(nvme_io::init(), 0);
        running_ = true;
        std::string log;
        ASSERT_NE(restart_and_mount(&log, false), 0) << log;
    }

    // Restarts the engine (unless `restart` is false) and mounts again.
    int restart_and_mount(std::string* log, bool restart = true)
    {
        if (restart) {
            nvme_io::shutdown();
            if (nvme_io::init() != 0)
                return 0;
        }
        testing::internal::CaptureStdout();
        const int mounted = fs_.init_filesystem(nvme_io::disk());
        *log = testing::internal::GetCapturedStdout();
        return mounted;
    }

    emu::Ssd& ssd() { return *platform::emulated::instrument()->model<emu::Ssd>(emu::Ssd::kNodePath, 0); }
    block_device& device() override { return nvme_io::disk(); }
    filesystem& fs() override { return fs_; }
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
        return restart_and_mount(log, false);
    }

private:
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

    filesystem fs_;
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

// A mount waits for a disk slower than a blocking call's 500 ms, both for
// the FAT area and for a record: giving up would leave the disk read only,
// or mount it without the file and hand the file's blocks to new ones.
TEST(RealStackMount, WaitsOutASlowDisk)
{
    ssd_disk disk;
    disk.start(512, kFatAreaBytes / 512 + 64 * 1024);
    fs_result r = fs_result::timed_out;
    for (int attempt = 0; attempt < crash::kAttempts && r != fs_result::ok; ++attempt)
        r = disk.fs().create_file("kept", {}, 10).result;
    ASSERT_EQ(r, fs_result::ok);
    const auto before = fs_test::listing(disk.fs());

    // The I/O commands of a mount: the FAT area, then the one record.
    std::string log;
    const std::uint64_t first = disk.ssd().io_commands();
    ASSERT_NE(disk.restart_and_mount(&log), 0) << log;
    const std::uint64_t mount_commands = disk.ssd().io_commands() - first;
    ASSERT_GE(mount_commands, 2u);

    for (std::uint64_t held_from : {std::uint64_t{0}, mount_commands - 1}) {
        SCOPED_TRACE("held from I/O command " + std::to_string(held_from) + " of the mount");
        disk.ssd().hold_io(held_from);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            disk.ssd().release_io();
        });
        const int mounted = disk.restart_and_mount(&log);
        release.join();
        EXPECT_NE(mounted, 0) << log;
        EXPECT_EQ(fs_test::listing(disk.fs()), before) << log;
    }
}

} // namespace
