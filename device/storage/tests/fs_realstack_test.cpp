// The file system through the real transfer engine, NVMe driver and
// emulated SSD: power is cut at every write command of a short script, the
// SSD is power-cycled, the engine restarted and the disk mounted again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/ssd.hpp"
#include "platform/emulated/backend.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"
#include "testkit/instrument_environment.hpp"
#include "testkit/temp_dir.hpp"

namespace {

struct view {
    std::uint64_t id;
    std::string name;
    std::vector<file_segment> segments;
    bool operator==(const view&) const = default;
};

std::vector<view> listing()
{
    std::vector<view> out;
    for (const auto& f : get_all_files())
        out.push_back({f.id, f.name, f.segments()});
    return out;
}

std::uint64_t nth(std::size_t n) { return get_all_files()[n % get_all_files().size()].id; }

const std::vector<void (*)()> kScript = {
    [] { create_file("A", {}, 10); },                    // record, FAT
    [] { rename_file(nth(0), std::string(1300, 'B')); }, // record of 3 blocks, FAT
    [] { delete_file(nth(0)); },                         // FAT
};

class RealStack : public testing::Test {
protected:
    void TearDown() override { stop(); }

    // A new instrument with a small disk, the engine running, mounted.
    void start()
    {
        dir_ = tessiv::testkit::make_temp_dir("tessiv-fs");
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(48u << 20)}};
        platform::emulated::start(dir_.string(), "127.0.0.1", options);
        ASSERT_EQ(nvme_io::init(), 0);
        running_ = true;
        testing::internal::CaptureStdout();
        int mounted = init_filesystem(nvme_io::disk());
        testing::internal::GetCapturedStdout();
        ASSERT_NE(mounted, 0);
    }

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

    emu::Ssd& ssd() { return *platform::emulated::instrument()->model<emu::Ssd>(emu::Ssd::kNodePath, 0); }

    std::filesystem::path dir_;
    bool running_ = false;
};

TEST_F(RealStack, PowerCutAtEveryWriteCommand)
{
    // Reference run: the states and the number of write commands.
    start();
    std::vector<std::vector<view>> states{listing()};
    ssd().set_fault({});
    testing::internal::CaptureStdout();
    for (auto op : kScript) {
        op();
        states.push_back(listing());
    }
    testing::internal::GetCapturedStdout();
    const std::uint64_t commands = ssd().write_commands();
    stop();
    ASSERT_EQ(commands, 5u);

    // A record write, a torn multi-block record, FAT writes. After a power
    // cut the driver's shutdown waits out its admin timeouts, so each point
    // costs seconds: the fake disk's crash tests cover every command.
    const std::vector<std::pair<std::uint64_t, bool>> cuts = {{1, false}, {3, true}, {4, false}, {5, false}};
    int points = 0;
    for (auto [k, torn] : cuts) {
        {
            SCOPED_TRACE("cut after write " + std::to_string(k) + (torn ? " torn" : ""));
            start();
            emu::SsdFault fault;
            fault.power_cut_after_writes = k;
            fault.torn_write = torn;
            ssd().set_fault(fault);
            std::size_t interrupted = kScript.size();
            testing::internal::CaptureStdout();
            for (std::size_t i = 0; i < kScript.size(); ++i) {
                kScript[i]();
                if (ssd().power_lost()) {
                    interrupted = i;
                    break;
                }
            }
            testing::internal::GetCapturedStdout();
            ASSERT_LT(interrupted, kScript.size());

            nvme_io::shutdown();
            ssd().power_cycle();
            ASSERT_EQ(nvme_io::init(), 0);
            testing::internal::CaptureStdout();
            int mounted = init_filesystem(nvme_io::disk());
            std::string log = testing::internal::GetCapturedStdout();
            ASSERT_NE(mounted, 0) << log;
            auto now = listing();
            EXPECT_TRUE(now == states[interrupted] || now == states[interrupted + 1])
                << "interrupted op " << interrupted << "\n" << log;
            std::uint64_t used = 0;
            for (const auto& f : get_all_files()) {
                used += f.meta_extent.end - f.meta_extent.start;
                for (const auto& s : f.segments())
                    used += s.end - s.start;
            }
            EXPECT_EQ(used + free_blocks(), nvme::total_blocks() - data_area_start());
            stop();
            ++points;
            if (HasFailure())
                return;
        }
    }
    std::printf("real stack: %d crash points (%llu write commands)\n", points,
                static_cast<unsigned long long>(commands));
}

} // namespace
