#pragma once
// One crash runner for every disk the file system runs on: scripted
// operation sequences, power cut at a write command, whole or torn, then
// power back and a mount. Invariant: the disk always mounts to the state
// before or after the interrupted operation, that state is sound, and the
// file system goes on working. The same scripts and tear modes run on the
// in-memory disk (filesystem_crash_test.cpp: every write command) and on
// the emulated SSD through the engine and the driver (fs_realstack_test.cpp:
// a schedule of powers of two, as each cut there costs a driver restart).
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"
#include "storage/block_device.hpp"
#include "storage/filesystem.hpp"

namespace crash {

// One step of a script: what the file system answered.
using op = std::function<fs_result(filesystem&)>;

inline fs_result create(filesystem& fs, std::string_view name, const metadata& m, std::uint64_t size)
{
    fs_result r = fs_result::ok;
    r = fs.create_file(name, m, size).result;
    return r;
}

// The first of a run of results that was not ok.
struct steps {
    fs_result first = fs_result::ok;
    void operator()(fs_result r)
    {
        if (first == fs_result::ok)
            first = r;
    }
    bool ok() const { return first == fs_result::ok; }
};

struct script {
    const char* name;
    std::uint32_t block_size;
    std::uint64_t data_blocks;
    std::uint32_t max_transfer; // bytes per write command, where the disk lets the test choose
    // Not interrupted; answers the first step that did not reach the disk
    // (ok when all did), so that a disk may make it again.
    std::function<fs_result(filesystem&)> setup;
    std::vector<op> ops; // interrupted in turn
};

inline std::uint64_t nth_id(const filesystem& fs, std::size_t n)
{
    return fs.get_all_files()[n % fs.get_all_files().size()].id;
}

inline const std::vector<script>& scripts()
{
    using fs_test::meta_of;
    static const std::vector<script> all = [] {
        std::vector<script> out;
        out.push_back({"Basic",
                       512,
                       400,
                       128 * 1024,
                       [](filesystem&) { return fs_result::ok; },
                       {
                           [](filesystem& fs) { return create(fs, "A", meta_of(1), 10); },
                           [](filesystem& fs) { return create(fs, "B", meta_of(2), 20); },
                           [](filesystem& fs) { return fs.rename_file(nth_id(fs, 0), "A renamed"); },
                           [](filesystem& fs) { return fs.set_metadata(nth_id(fs, 1), meta_of(7, CPLX_16)); },
                           [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 0), 2, 5); },
                           [](filesystem& fs) { return fs.delete_file(nth_id(fs, 1)); },
                           [](filesystem& fs) { return create(fs, "C", meta_of(3), 5); },
                           [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 1), 0, 0); },
                           [](filesystem& fs) { return create(fs, "D", meta_of(4), 0); },
                       }});
        // Enough files that the FAT takes several write commands, holes so
        // that new files get several extents, records of several blocks.
        auto many = [](int n) {
            return [n](filesystem& fs) {
                steps done;
                for (int i = 0; i < n; ++i)
                    done(fs.create_file("f" + std::to_string(i), meta_of(static_cast<std::uint64_t>(i)), 1 + i % 3)
                             .result);
                for (int i = 0; i < n && done.ok(); i += 3)
                    done(fs.delete_file(fs.get_all_files()[static_cast<std::size_t>(i) * 2 / 3].id));
                return done.first;
            };
        };
        std::vector<op> many_ops = {
            [](filesystem& fs) { return create(fs, std::string(700, 'L'), meta_of(100), 40); },
            [](filesystem& fs) { return fs.rename_file(nth_id(fs, 5), std::string(1300, 'r')); },
            [](filesystem& fs) { return fs.truncate_file(fs.get_all_files().back().id, 3, 20); },
            [](filesystem& fs) { return fs.delete_file(nth_id(fs, 2)); },
            [](filesystem& fs) { return fs.delete_file(nth_id(fs, 3)); },
            [](filesystem& fs) { return create(fs, "refill", meta_of(101), 6); },
            [](filesystem& fs) { return fs.set_metadata(nth_id(fs, 7), meta_of(102)); },
            [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 0), 1, 1); },
        };
        out.push_back({"ManyFiles512", 512, 2000, 512, many(300), many_ops});
        out.push_back({"ManyFiles4096", 4096, 2500, 4096, many(400), many_ops});
        // FAT writes that send only the blocks their copy lacks: a header
        // and an entry block apart (rename in the middle), the tail (create,
        // across a block boundary too), everything after a delete, a shrink.
        // Commands of two blocks, so that a run of several tears inside.
        out.push_back(
            {"DiffWrites",
             512,
             1200,
             1024,
             [](filesystem& fs) {
                 steps done;
                 for (int i = 0; i < 220; ++i)
                     done(
                         fs.create_file("d" + std::to_string(i), meta_of(static_cast<std::uint64_t>(i)), i % 2).result);
                 return done.first;
             },
             {
                 [](filesystem& fs) { return fs.rename_file(nth_id(fs, 100), "middle"); },
                 [](filesystem& fs) { return create(fs, "tail", meta_of(200), 2); },
                 [](filesystem& fs) { return fs.rename_file(nth_id(fs, 40), std::string(600, 'm')); },
                 [](filesystem& fs) { return create(fs, "across", meta_of(201), 0); },
                 [](filesystem& fs) { return create(fs, "boundary", meta_of(202), 1); },
                 [](filesystem& fs) { return fs.delete_file(nth_id(fs, 150)); },
                 [](filesystem& fs) { return fs.set_metadata(fs.get_all_files().back().id, meta_of(203)); },
                 [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 1), 0, 0); },
                 [](filesystem& fs) { return fs.delete_file(fs.get_all_files().back().id); },
                 [](filesystem& fs) { return create(fs, "after", meta_of(204), 3); },
             }});
        // A full disk: truncation must reuse the blocks it releases.
        out.push_back({"FullDisk",
                       512,
                       300,
                       2048,
                       [](filesystem& fs) {
                           steps done;
                           done(fs.create_file("small", meta_of(1), 10).result);
                           done(fs.create_file("full", meta_of(2), fs.free_blocks() - 1).result);
                           return done.first;
                       },
                       {
                           [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 1), 5, 100); },
                           [](filesystem& fs) { return create(fs, "after", meta_of(3), 50); },
                           [](filesystem& fs) { return fs.rename_file(nth_id(fs, 0), std::string(600, 's')); },
                           [](filesystem& fs) { return fs.delete_file(nth_id(fs, 1)); },
                           [](filesystem& fs) { return create(fs, "last", meta_of(4), fs.free_blocks() - 2); },
                       }});
        return out;
    }();
    return all;
}

// The disk of `s`: its block size, the FAT area and the script's data area.
inline std::uint64_t total_blocks(const script& s) { return kFatAreaBytes / s.block_size + s.data_blocks; }

// Tear modes: the cut command whole, nothing of it, or only its first block.
inline const std::vector<std::optional<std::uint64_t>> kTears = {std::nullopt, 0, 1};

inline std::string tear_text(const std::optional<std::uint64_t>& tear)
{
    return tear ? " torn to " + std::to_string(*tear) : "";
}

// A disk the runner can cut power on.
class disk {
public:
    virtual ~disk() = default;
    // The script's disk, its setup done, mounted: the state every cut
    // starts from. Write commands count from here.
    virtual void prepare(const script& s) = 0;
    virtual block_device& device() = 0;
    // The file system over it, mounted by prepare and power_on_and_mount.
    virtual filesystem& fs() = 0;
    virtual std::uint64_t write_commands() = 0;
    // Power goes after the k-th write command from now (k >= 1); that
    // command is stored whole, or only its first `torn_blocks` blocks.
    virtual void cut_power_after(std::uint64_t k, std::optional<std::uint64_t> torn_blocks) = 0;
    virtual bool powered() = 0;
    // Power back with what reached the medium, then a mount: its result.
    virtual int power_on_and_mount(std::string* log) = 0;
};

// Which write commands of the `commands` a reference run makes are cut.
using schedule = std::vector<std::uint64_t> (*)(std::uint64_t commands);

inline std::vector<std::uint64_t> every_command(std::uint64_t commands)
{
    std::vector<std::uint64_t> k;
    for (std::uint64_t i = 1; i <= commands; ++i)
        k.push_back(i);
    return k;
}

// 1, 2, 4, ... and the last one.
inline std::vector<std::uint64_t> powers_of_two(std::uint64_t commands)
{
    std::vector<std::uint64_t> k;
    for (std::uint64_t i = 1; i <= commands; i *= 2)
        k.push_back(i);
    if (!k.empty() && k.back() != commands)
        k.push_back(commands);
    return k;
}

// Whether each cut point takes every tear mode, or the tear modes in turn
// (one per point).
enum class tears { each_point, in_turn };

struct run_result {
    std::uint64_t commands = 0;
    std::uint64_t points = 0;
};

// A step that timed out with the power still on (a wait a loaded machine
// outlasted) leaves a state no reference run saw: such a run is made again,
// at most this often. The in-memory disk never times out by itself.
inline constexpr int kAttempts = 8;

// Runs the script's steps until power goes or a step times out. Returns the
// step it stopped at (the count when all ran) and whether a timeout stopped it.
inline std::size_t run_steps(disk& d, const script& s, bool* disturbed)
{
    *disturbed = false;
    testing::internal::CaptureStdout();
    std::size_t i = 0;
    for (; i < s.ops.size(); ++i) {
        const fs_result r = s.ops[i](d.fs());
        if (!d.powered())
            break;
        if (r == fs_result::timed_out) {
            *disturbed = true;
            break;
        }
    }
    testing::internal::GetCapturedStdout();
    return i;
}

inline run_result run(disk& d, const script& s, schedule cuts, tears how)
{
    using namespace fs_test;
    run_result out;
    // Reference run: the state after each operation, and the commands.
    std::vector<std::vector<file_view>> states;
    for (int attempt = 0; attempt < kAttempts && states.empty(); ++attempt) {
        d.prepare(s);
        states.push_back(listing(d.fs()));
        testing::internal::CaptureStdout();
        for (const auto& o : s.ops) {
            if (o(d.fs()) == fs_result::timed_out) {
                states.clear();
                break;
            }
            states.push_back(listing(d.fs()));
        }
        testing::internal::GetCapturedStdout();
        out.commands = d.write_commands();
    }
    EXPECT_EQ(states.size(), s.ops.size() + 1) << "every reference run had a step time out";
    if (states.size() != s.ops.size() + 1)
        return out;
    EXPECT_GT(out.commands, s.ops.size()) << "every operation writes a record or a FAT";

    const std::vector<std::uint64_t> points = cuts(out.commands);
    for (std::size_t n = 0; n < points.size(); ++n) {
        const std::uint64_t k = points[n];
        std::vector<std::optional<std::uint64_t>> modes = kTears;
        if (how == tears::in_turn)
            modes = {kTears[n % kTears.size()]};
        for (const auto& tear : modes) {
            bool checked = false;
            for (int attempt = 0; attempt < kAttempts && !checked; ++attempt) {
                SCOPED_TRACE(std::string(s.name) + ": cut after write command " + std::to_string(k) + tear_text(tear) +
                             ", attempt " + std::to_string(attempt + 1));
                d.prepare(s);
                d.cut_power_after(k, tear);
                bool disturbed = false;
                const std::size_t interrupted = run_steps(d, s, &disturbed);
                EXPECT_LT(interrupted, s.ops.size()) << "power never went";
                if (interrupted == s.ops.size())
                    return out;

                std::string log;
                const int mounted = d.power_on_and_mount(&log);
                EXPECT_NE(mounted, 0) << log;
                if (mounted == 0)
                    return out;
                auto now = listing(d.fs());
                if (!disturbed) {
                    // Every step before it reached the disk: the disk holds
                    // the state before the interrupted one or after it.
                    EXPECT_TRUE(now == states[interrupted] || now == states[interrupted + 1])
                        << "op " << interrupted << "\nmounted: " << describe(now)
                        << "\nbefore:  " << describe(states[interrupted])
                        << "\nafter:   " << describe(states[interrupted + 1]) << "\n"
                        << log;
                    checked = true;
                }
                expect_consistent(d.fs(), d.device());

                // Still usable: one more change survives a remount. (A full
                // disk refuses it; the mount still must not change.)
                testing::internal::CaptureStdout();
                std::uint64_t id = d.fs().create_file("post", meta_of(9), 1).id;
                testing::internal::GetCapturedStdout();
                EXPECT_NE(d.fs().get_file(id), nullptr);
                auto after = listing(d.fs());
                testing::internal::CaptureStdout();
                EXPECT_NE(d.fs().init_filesystem(d.device()), 0);
                testing::internal::GetCapturedStdout();
                EXPECT_EQ(listing(d.fs()), after);
                expect_consistent(d.fs(), d.device());
                if (testing::Test::HasFailure())
                    return out;
            }
            EXPECT_TRUE(checked) << s.name << ": cut after write command " << k
                                 << ": every attempt had a step time out before the cut";
            ++out.points;
        }
    }
    return out;
}

} // namespace crash
