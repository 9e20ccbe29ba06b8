// Power cuts at every write command of scripted operation sequences, whole
// or torn: the disk must always mount to the state before or after the
// interrupted operation, and that state must be sound.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"

using namespace fs_test;

namespace {

using op = std::function<void()>;

struct script {
    const char* name;
    std::uint32_t block_size;
    std::uint64_t data_blocks;
    std::uint32_t max_transfer;          // bytes per write command
    std::function<void()> setup;         // not interrupted
    std::vector<op> ops;                 // interrupted in turn
};

std::uint64_t nth_id(std::size_t n) { return get_all_files()[n % get_all_files().size()].id; }

std::vector<script> scripts()
{
    std::vector<script> out;
    out.push_back({"Basic", 512, 400, 128 * 1024, [] {},
                   {
                       [] { create_file("A", meta_of(1), 10); },
                       [] { create_file("B", meta_of(2), 20); },
                       [] { rename_file(nth_id(0), "A renamed"); },
                       [] { set_metadata(nth_id(1), meta_of(7, CPLX_16)); },
                       [] { truncate_file(nth_id(0), 2, 5); },
                       [] { delete_file(nth_id(1)); },
                       [] { create_file("C", meta_of(3), 5); },
                       [] { truncate_file(nth_id(1), 0, 0); },
                       [] { create_file("D", meta_of(4), 0); },
                   }});
    // Enough files that the FAT takes several write commands, holes so that
    // new files get several extents, records of several blocks.
    auto many = [](int n) {
        return [n] {
            for (int i = 0; i < n; ++i)
                create_file("f" + std::to_string(i), meta_of(i), 1 + i % 3);
            for (int i = 0; i < n; i += 3)
                delete_file(get_all_files()[static_cast<std::size_t>(i) * 2 / 3].id);
        };
    };
    std::vector<op> many_ops = {
        [] { create_file(std::string(700, 'L'), meta_of(100), 40); },
        [] { rename_file(nth_id(5), std::string(1300, 'r')); },
        [] { truncate_file(get_all_files().back().id, 3, 20); },
        [] { delete_file(nth_id(2)); },
        [] { delete_file(nth_id(3)); },
        [] { create_file("refill", meta_of(101), 6); },
        [] { set_metadata(nth_id(7), meta_of(102)); },
        [] { truncate_file(nth_id(0), 1, 1); },
    };
    out.push_back({"ManyFiles512", 512, 2000, 512, many(300), many_ops});
    out.push_back({"ManyFiles4096", 4096, 2500, 4096, many(400), many_ops});
    // A full disk: truncation must reuse the blocks it releases.
    out.push_back({"FullDisk", 512, 300, 2048,
                   [] {
                       create_file("small", meta_of(1), 10);
                       create_file("full", meta_of(2), free_blocks() - 1);
                   },
                   {
                       [] { truncate_file(nth_id(1), 5, 100); },
                       [] { create_file("after", meta_of(3), 50); },
                       [] { rename_file(nth_id(0), std::string(600, 's')); },
                       [] { delete_file(nth_id(1)); },
                       [] { create_file("last", meta_of(4), free_blocks() - 2); },
                   }});
    return out;
}

// Torn modes: the cut command whole, nothing of it, or only its first block.
const std::vector<std::optional<std::uint64_t>> kTears = {std::nullopt, 0, 1};

class Crash : public FsFixture, public testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override {}

    const script& sc() const
    {
        static const std::vector<script> all = scripts();
        return all[GetParam()];
    }

    // Fresh disk with the setup done and remounted; returns its image.
    fs_fake::image prepare()
    {
        const script& s = sc();
        start(s.block_size, 0x2000000 / s.block_size + s.data_blocks);
        fs_fake::set_max_transfer(s.max_transfer);
        testing::internal::CaptureStdout();
        s.setup();
        testing::internal::GetCapturedStdout();
        remount();
        return fs_fake::snapshot();
    }
};

TEST_P(Crash, EveryWriteCommand)
{
    const script& s = sc();
    const fs_fake::image base = prepare();

    // Reference run: the state after each operation.
    std::vector<std::vector<file_view>> states{listing()};
    const std::uint64_t first_command = fs_fake::write_commands();
    testing::internal::CaptureStdout();
    for (const auto& o : s.ops) {
        o();
        states.push_back(listing());
    }
    testing::internal::GetCapturedStdout();
    const std::uint64_t commands = fs_fake::write_commands() - first_command;
    ASSERT_GT(commands, s.ops.size());

    std::uint64_t points = 0;
    for (const auto& tear : kTears) {
        for (std::uint64_t k = 1; k <= commands; ++k) {
            SCOPED_TRACE("cut after write command " + std::to_string(k) + (tear ? " torn to " + std::to_string(*tear) : ""));
            fs_fake::power_on();
            fs_fake::restore(base);
            remount();
            fs_fake::cut_power_after(k, tear);
            std::size_t interrupted = s.ops.size();
            testing::internal::CaptureStdout();
            for (std::size_t i = 0; i < s.ops.size(); ++i) {
                s.ops[i]();
                if (!fs_fake::powered()) {
                    interrupted = i;
                    break;
                }
            }
            testing::internal::GetCapturedStdout();
            ASSERT_LT(interrupted, s.ops.size()) << "power never went";

            fs_fake::power_on();
            int mounted = 0;
            std::string log = remount(&mounted);
            ASSERT_NE(mounted, 0) << log;
            auto now = listing();
            EXPECT_TRUE(now == states[interrupted] || now == states[interrupted + 1])
                << "op " << interrupted << "\nmounted: " << describe(now)
                << "\nbefore:  " << describe(states[interrupted])
                << "\nafter:   " << describe(states[interrupted + 1]) << "\n" << log;
            expect_consistent();

            // Still usable: one more change survives a remount.
            testing::internal::CaptureStdout();
            std::uint64_t id = create_file("post", meta_of(9), 1);
            testing::internal::GetCapturedStdout();
            ASSERT_NE(get_file(id), nullptr);
            auto after = listing();
            remount();
            EXPECT_EQ(listing(), after);
            expect_consistent();
            ++points;
            if (testing::Test::HasFailure())
                return;
        }
    }
    RecordProperty("crash_points", static_cast<int>(points));
    std::printf("%s: %llu crash points (%llu write commands x %zu tear modes)\n", s.name,
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(commands),
                kTears.size());
}

INSTANTIATE_TEST_SUITE_P(Scripts, Crash, testing::Range<std::size_t>(0, 4),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             static const std::vector<script> all = scripts();
                             return std::string(all[info.param].name);
                         });

} // namespace
