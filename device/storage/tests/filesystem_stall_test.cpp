// Writes that time out: every record and FAT write of scripted operations
// is made to time out in turn, either before it started (nothing reaches the
// disk) or while under way (it lands all the same). The operation must
// report it, memory must stay as before the operation, the disk must mount
// to the state the landed writes make, and the file system must keep
// working without two files ever sharing a block.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"

using namespace fs_test;

namespace {

using op = std::function<fs_result(filesystem&)>;

std::uint64_t nth_id(const filesystem& fs, std::size_t n)
{
    return fs.get_all_files()[n % fs.get_all_files().size()].id;
}

op create(std::string name, std::uint64_t n, std::function<std::uint64_t(filesystem&)> size)
{
    return [=](filesystem& fs) {
        fs_result r = fs_result::ok;
        r = fs.create_file(name, meta_of(n), size(fs)).result;
        return r;
    };
}

struct script {
    const char* name;
    std::uint64_t data_blocks;
    std::function<void(filesystem&)> setup;
    std::vector<op> ops;
};

std::vector<script> scripts()
{
    auto blocks = [](std::uint64_t n) { return [n](filesystem&) { return n; }; };
    return {
        {"Basic",
         400,
         [](filesystem&) {},
         {
             create("A", 1, blocks(10)),
             create("B", 2, blocks(20)),
             [](filesystem& fs) { return fs.rename_file(nth_id(fs, 0), std::string(700, 'r')); },
             [](filesystem& fs) { return fs.set_metadata(nth_id(fs, 1), meta_of(7, CPLX_16)); },
             [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 0), 2, 5); },
             [](filesystem& fs) { return fs.delete_file(nth_id(fs, 1)); },
             create("C", 3, blocks(0)),
             [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 1), 0, 0); },
         }},
        // A table of several blocks, written in the blocks that differ: a
        // write that lands late leaves its copy unknown, the next write to
        // it is whole.
        {"ManyFiles",
         2000,
         [](filesystem& fs) {
             for (int i = 0; i < 100; ++i)
                 fs.create_file("m" + std::to_string(i), meta_of(static_cast<std::uint64_t>(i)), 1);
         },
         {
             [](filesystem& fs) { return fs.rename_file(nth_id(fs, 50), "middle"); },
             create("D", 4, blocks(2)),
             [](filesystem& fs) { return fs.delete_file(nth_id(fs, 20)); },
             create("E", 5, blocks(1)),
             [](filesystem& fs) { return fs.rename_file(nth_id(fs, 70), std::string(700, 'r')); },
         }},
        // A full disk: truncation writes its record into blocks it gives up.
        {"FullDisk",
         300,
         [](filesystem& fs) {
             fs.create_file("small", meta_of(1), 10);
             fs.create_file("full", meta_of(2), fs.free_blocks() - 1);
         },
         {
             [](filesystem& fs) { return fs.truncate_file(nth_id(fs, 1), 5, 100); },
             create("after", 3, [](filesystem& fs) { return fs.free_blocks() - 1; }),
             [](filesystem& fs) { return fs.delete_file(nth_id(fs, 0)); },
         }},
    };
}

class Stall : public FsFixture, public testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override {}

    const script& sc() const
    {
        static const std::vector<script> all = scripts();
        return all[GetParam()];
    }
};

TEST_P(Stall, EveryWriteOfEveryOperation)
{
    const script& s = sc();
    start(512, 0x2000000 / 512 + s.data_blocks);
    testing::internal::CaptureStdout();
    s.setup(fs);
    testing::internal::GetCapturedStdout();
    remount();
    const fs_fake::image base = fs_fake::snapshot();

    // Reference run: the state after each operation and its write calls.
    std::vector<std::vector<file_view>> states{listing()};
    std::vector<std::uint64_t> writes;
    testing::internal::CaptureStdout();
    for (const auto& o : s.ops) {
        const std::uint64_t w = fs_fake::write_calls();
        EXPECT_EQ(o(fs), fs_result::ok);
        writes.push_back(fs_fake::write_calls() - w);
        states.push_back(listing());
    }
    testing::internal::GetCapturedStdout();

    int points = 0;
    for (std::size_t i = 0; i < s.ops.size(); ++i) {
        for (std::uint64_t k = 1; k <= writes[i]; ++k) {
            for (bool landing : {false, true}) {
                for (bool go_on : {false, true}) {
                    SCOPED_TRACE("op " + std::to_string(i) + " write " + std::to_string(k) + " of " +
                                 std::to_string(writes[i]) + (landing ? ", lands" : ", never starts") +
                                 (go_on ? ", then another change" : ", then a restart"));
                    fs_fake::restore(base);
                    remount();
                    testing::internal::CaptureStdout();
                    for (std::size_t j = 0; j < i; ++j)
                        s.ops[j](fs);
                    fs_fake::stall_write(k, landing);
                    const fs_result r = s.ops[i](fs);
                    testing::internal::GetCapturedStdout();
                    EXPECT_EQ(r, fs_result::timed_out);
                    EXPECT_EQ(listing(), states[i]) << "memory is not as before the operation";
                    // Blocks a landed write may still point at stay reserved:
                    // the allocator may hold more than the fs.files.
                    expect_consistent(true, !landing);

                    if (!go_on) {
                        // Only the FAT write, the operation's last, changes
                        // what a restart shows.
                        remount();
                        const bool changed = landing && k == writes[i];
                        EXPECT_EQ(listing(), states[changed ? i + 1 : i]) << describe(listing());
                        expect_consistent();
                    } else {
                        // A delete gives up blocks, a create takes some.
                        testing::internal::CaptureStdout();
                        if (!fs.get_all_files().empty()) {
                            EXPECT_EQ(fs.delete_file(fs.get_all_files().back().id), fs_result::ok);
                        }
                        fs_result post = fs_result::read_only;
                        post = fs.create_file("post", meta_of(9), 1).result;
                        testing::internal::GetCapturedStdout();
                        EXPECT_EQ(post, fs_result::ok);
                        auto after = listing();
                        remount();
                        EXPECT_EQ(listing(), after) << describe(listing());
                        expect_consistent();
                    }
                    ++points;
                    if (testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
    std::printf("%s: %d stalled writes\n", s.name, points);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Stall, testing::Range<std::size_t>(0, 3),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             static const std::vector<script> all = scripts();
                             return std::string(all[info.param].name);
                         });

} // namespace
