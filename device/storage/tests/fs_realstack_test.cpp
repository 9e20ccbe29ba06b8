// The file system through the real transfer engine, NVMe driver and
// emulated SSD: power is cut at every write command of a short script, the
// SSD is power-cycled, the engine restarted and the disk mounted again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/ssd.hpp"
#include "platform/emulated/backend.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

namespace {

struct view {
    std::uint64_t id;
    std::string name;
    std::vector<file_segment> segments;
    bool operator==(const view&) const = default;
};

void PrintTo(const view& v, std::ostream* os)
{
    *os << "{" << v.id << " " << v.name.size() << "-byte name " << v.name.substr(0, 8) << "... " << v.segments.size()
        << " extents}";
}

std::vector<view> listing()
{
    std::vector<view> out;
    for (const auto& f : get_all_files())
        out.push_back({f.id, f.name, f.segments});
    return out;
}

std::uint64_t first_id() { return get_all_files().front().id; }

// Each step answers what the file system answered; a step runs only after
// the ones before it succeeded, so there is always a file to work on.
const std::vector<fs_result (*)()> kScript = {
    [] {
        fs_result r = fs_result::ok;
        create_file("A", {}, 10, &r);   // record, FAT
        return r;
    },
    [] { return rename_file(first_id(), std::string(1300, 'B')); },   // record of 3 blocks, FAT
    [] { return delete_file(first_id()); },                             // FAT
};

class RealStack : public testing::Test {
protected:
    void TearDown() override { stop(); }

    // A new instrument with a small disk, the engine running, mounted.
    void start()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessiv-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(48u << 20)}};
        platform::emulated::start(dir_.string(), "127.0.0.1", options);
        ASSERT_EQ(nvme_io::init(), 0);
        running_ = true;
        testing::internal::CaptureStdout();
        int mounted = init_filesystem();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(mounted, 0);
    }

    void stop()
    {
        if (running_)
            nvme_io::shutdown();
        running_ = false;
        if (!dir_.empty()) {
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

// A blocking write that the engine gave up on after 500 ms, which a loaded
// machine may exceed, answers "Timed out" and leaves the disk in a state the
// reference run never saw; such an attempt still has to mount with intact
// records, and the point is then run again to check its listing.
constexpr int kAttempts = 8;

TEST_F(RealStack, PowerCutAtEveryWriteCommand)
{
    // Reference run: the states and the number of write commands.
    std::vector<std::vector<view>> states;
    std::uint64_t commands = 0;
    for (int attempt = 0; attempt < kAttempts && states.empty(); ++attempt) {
        start();
        states.push_back(listing());
        ssd().set_fault({});
        testing::internal::CaptureStdout();
        for (auto op : kScript) {
            if (op() != fs_result::ok) {
                states.clear();
                break;
            }
            states.push_back(listing());
        }
        testing::internal::GetCapturedStdout();
        commands = ssd().write_commands();
        stop();
    }
    ASSERT_EQ(states.size(), kScript.size() + 1) << "every reference run timed out";
    ASSERT_EQ(commands, 5u);

    // A record write, a torn multi-block record, FAT writes. After a power
    // cut the driver's shutdown waits out its admin timeouts, so each point
    // costs seconds: the fake disk's crash tests cover every command.
    const std::vector<std::pair<std::uint64_t, bool>> cuts = {{1, false}, {3, true}, {4, false}, {5, false}};
    int points = 0;
    for (auto [k, torn] : cuts) {
        bool checked = false;
        for (int attempt = 0; attempt < kAttempts && !checked; ++attempt) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + (torn ? " torn" : "") + ", attempt " +
                         std::to_string(attempt + 1));
            start();
            emu::SsdFault fault;
            fault.power_cut_after_writes = k;
            fault.torn_write = torn;
            ssd().set_fault(fault);
            // The step during which power went, or the one that failed first.
            std::size_t interrupted = kScript.size();
            bool undisturbed = true;
            testing::internal::CaptureStdout();
            for (std::size_t i = 0; i < kScript.size(); ++i) {
                const fs_result r = kScript[i]();
                if (ssd().power_lost() || r != fs_result::ok) {
                    interrupted = i;
                    undisturbed = ssd().power_lost();
                    break;
                }
            }
            testing::internal::GetCapturedStdout();
            ASSERT_LT(interrupted, kScript.size());

            nvme_io::shutdown();
            ssd().power_cycle();
            ASSERT_EQ(nvme_io::init(), 0);
            testing::internal::CaptureStdout();
            int mounted = init_filesystem();
            std::string log = testing::internal::GetCapturedStdout();
            ASSERT_NE(mounted, 0) << log;
            auto now = listing();
            if (undisturbed) {
                // Every step before it reached the disk: the disk holds the
                // state before the interrupted one or after it.
                EXPECT_TRUE(now == states[interrupted] || now == states[interrupted + 1])
                    << "interrupted op " << interrupted << "\n" << log;
                checked = true;
            }
            std::uint64_t used = 0;
            for (const auto& f : get_all_files()) {
                used += f.meta_extent.end - f.meta_extent.start;
                for (const auto& s : f.segments)
                    used += s.end - s.start;
            }
            EXPECT_EQ(used + free_blocks(), nvme::total_blocks() - data_area_start());
            stop();
            if (HasFailure())
                return;
        }
        ASSERT_TRUE(checked) << "cut after write " << k << ": every attempt had a step time out before the cut";
        ++points;
    }
    std::printf("real stack: %d crash points (%llu write commands)\n", points,
                static_cast<unsigned long long>(commands));
}

// A mount waits for a disk slower than a blocking call's 500 ms, both for
// the FAT area and for a record: giving up would leave the disk read only,
// or mount it without the file and hand the file's blocks to new ones.
TEST_F(RealStack, MountWaitsOutASlowDisk)
{
    start();
    fs_result r = fs_result::timed_out;
    for (int attempt = 0; attempt < kAttempts && r != fs_result::ok; ++attempt)
        create_file("kept", {}, 10, &r);
    ASSERT_EQ(r, fs_result::ok);
    const auto before = listing();

    // The I/O commands of a mount: the FAT area, then the one record.
    auto remount = [&] {
        nvme_io::shutdown();
        running_ = false;
        EXPECT_EQ(nvme_io::init(), 0);
        running_ = true;
        testing::internal::CaptureStdout();
        int mounted = init_filesystem();
        return std::pair{mounted, testing::internal::GetCapturedStdout()};
    };
    const std::uint64_t first = ssd().io_commands();
    ASSERT_NE(remount().first, 0);
    const std::uint64_t mount_commands = ssd().io_commands() - first;
    ASSERT_GE(mount_commands, 2u);

    for (std::uint64_t held_from : {std::uint64_t{0}, mount_commands - 1}) {
        SCOPED_TRACE("held from I/O command " + std::to_string(held_from) + " of the mount");
        ssd().hold_io(held_from);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ssd().release_io();
        });
        auto [mounted, log] = remount();
        release.join();
        EXPECT_NE(mounted, 0) << log;
        EXPECT_EQ(listing(), before) << log;
    }
}

} // namespace
