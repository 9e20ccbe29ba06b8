// FAT writes that send only the blocks their copy lacks (fat_table.hpp):
// after random creates, deletes, renames, truncations, remounts, timed-out
// writes and saved states put back, both copies must hold byte for byte
// what writing the whole table every time would leave; and a create's FAT
// write stays a few blocks however many files the disk holds.
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"
#include "storage/fat_table.hpp"

using namespace fs_test;

namespace {

std::uint64_t area_blocks() { return kFatAreaBytes / fs_fake::device().block_size(); }

// Blocks of a table of `count` entries.
std::uint64_t table_blocks(std::uint64_t count)
{
    const std::uint64_t B = fs_fake::device().block_size();
    return (kFatHeaderBytes + 16 * count + B - 1) / B;
}

// The first kCompared blocks of each FAT copy as the disk holds them: block
// -> bytes. Tables here stay shorter.
constexpr std::uint64_t kCompared = 40;
fs_fake::image fat_area()
{
    fs_fake::image out;
    const std::uint64_t B = fs_fake::device().block_size();
    for (std::uint64_t copy = 0; copy < 2; ++copy) {
        const std::uint64_t first = copy * kFatCopyBytes / B;
        const auto bytes = fs_fake::peek(first, kCompared);
        for (std::uint64_t b = 0; b < kCompared; ++b)
            out[first + b].assign(bytes.begin() + static_cast<std::ptrdiff_t>(b * B),
                                  bytes.begin() + static_cast<std::ptrdiff_t>((b + 1) * B));
    }
    return out;
}

// What writing the whole table of the mounted files to the copy that holds
// the current generation leaves: its blocks, the last one zero padded; the
// blocks after it as they were.
void write_whole(const filesystem& fs, fs_fake::image& model)
{
    std::vector<file_segment> entries;
    for (const auto& f : fs.get_all_files())
        entries.push_back(f.meta_extent);
    const auto bytes = padded(fat_image(fs.current_generation, entries));
    const std::uint32_t B = fs_fake::device().block_size();
    const std::uint64_t first = static_cast<std::uint64_t>(fs.current_fat) * kFatCopyBytes / B;
    ASSERT_LE(bytes.size(), kCompared * B);
    for (std::size_t b = 0; b * B < bytes.size(); ++b)
        model[first + b].assign(bytes.begin() + static_cast<std::ptrdiff_t>(b * B),
                                bytes.begin() + static_cast<std::ptrdiff_t>((b + 1) * B));
}

// Blocks where the two areas differ (a block missing from one reads as
// zeros), at most `limit` of them.
std::vector<std::uint64_t> differences(const fs_fake::image& a, const fs_fake::image& b, std::size_t limit = 8)
{
    const std::vector<std::uint8_t> zeros(fs_fake::device().block_size(), 0);
    auto at = [&](const fs_fake::image& m, std::uint64_t block) -> const std::vector<std::uint8_t>& {
        auto it = m.find(block);
        return it == m.end() ? zeros : it->second;
    };
    std::vector<std::uint64_t> out;
    for (const auto* m : {&a, &b})
        for (const auto& [block, bytes] : *m)
            if (at(a, block) != at(b, block) && (out.empty() || out.back() != block) && out.size() < limit)
                out.push_back(block);
    return out;
}

// A state as the control-dispatch fuzz target keeps one and puts it back
// behind the file system's back: memory and disk together.
struct saved_state {
    fs_fake::image disk;
    std::vector<file> list;
    externalalloc<std::uint64_t> alloc;
    std::uint64_t generation = 0;
    int fat = 0;
    fs_fake::image model;
};

struct fat_case {
    std::uint32_t block_size;
    std::uint32_t seed;
};

void PrintTo(const fat_case& c, std::ostream* os) { *os << "B" << c.block_size << " seed " << c.seed; }

class FatWrites : public FsFixture, public testing::WithParamInterface<fat_case> {
protected:
    void SetUp() override { start(GetParam().block_size, 0x2000000 / GetParam().block_size + 30000); }
};

TEST_P(FatWrites, CopiesMatchWholeRewrites)
{
    std::mt19937 rng(GetParam().seed);
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    auto any_id = [&]() -> std::uint64_t {
        auto all = fs.get_all_files();
        return all.empty() ? 12345 : all[pick(all.size())].id;
    };
    // A table of some twenty blocks with holes: then a third of it deleted,
    // so that the copies hold stale entries past their ends.
    const std::uint64_t target = (20 * GetParam().block_size - kFatHeaderBytes) / 16;
    testing::internal::CaptureStdout();
    for (std::uint64_t i = 0; i < target; ++i)
        fs.create_file("s" + std::to_string(i), meta_of(i), pick(2));
    for (std::uint64_t i = 0; i < target / 3; ++i)
        fs.delete_file(fs.get_all_files()[pick(fs.get_all_files().size())].id);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fs.get_all_files().size(), target - target / 3);
    remount();
    fs_fake::image model = fat_area();
    saved_state saved;
    bool have_saved = false;
    int remounts = 0, restores = 0, timeouts = 0;

    for (int step = 0; step < 900; ++step) {
        const std::uint64_t generation = fs.current_generation;
        const int op = static_cast<int>(pick(100));
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " with " +
                     std::to_string(fs.get_all_files().size()) + " files");
        fs_result r = fs_result::ok;
        testing::internal::CaptureStdout();
        // Creates outnumber deletes until the table is back at its size,
        // then they balance.
        const bool grow = fs.get_all_files().size() < target;
        if (op < (grow ? 45 : 30)) {
            r = fs.create_file(std::string(1 + pick(40), 'c'), meta_of(pick(1000)), pick(4)).result;
        } else if (op < 60) {
            r = fs.delete_file(any_id());
        } else if (op < 72) {
            r = fs.rename_file(any_id(), std::string(1 + pick(pick(6) == 0 ? 1500 : 30), 'r'));
        } else if (op < 77) {
            r = fs.set_metadata(any_id(), meta_of(pick(1000), CPLX_16));
        } else if (op < 82) {
            const std::uint64_t id = any_id();
            const file* f = fs.get_file(id);
            const std::uint64_t n = f ? file_length(f->segments()) : 0;
            r = fs.truncate_file(id, n ? pick(n) : 0, n ? 1 + pick(n) : 0);
        } else if (op < 87) {
            // The next record or table write times out, before it starts or
            // while under way, during a change.
            fs_fake::stall_write(1 + pick(2), pick(2) == 0);
            r = fs.create_file("stalled", meta_of(1), 1).result;
            if (r != fs_result::timed_out)
                r = fs.delete_file(any_id());
        } else if (op < 91) {
            EXPECT_NE(fs.init_filesystem(fs_fake::device()), 0);
            ++remounts;
        } else if (op < 93 || !have_saved) {
            saved = {fs_fake::snapshot(), {}, fs.filealloc, fs.current_generation, fs.current_fat, model};
            for (const auto& f : fs.get_all_files()) {
                saved.list.push_back(f);
                saved.list.back().extents = make_extents(f.segments());
            }
            have_saved = true;
        } else {
            fs_fake::restore(saved.disk);
            fs.files = saved.list;
            for (auto& f : fs.files)
                f.extents = make_extents(f.segments());
            fs.filealloc = saved.alloc;
            fs.current_generation = saved.generation;
            fs.current_fat = saved.fat;
            model = saved.model;
            ++restores;
        }
        testing::internal::GetCapturedStdout();

        if (r == fs_result::timed_out) {
            // What a timed-out write leaves is the stall test's concern; the
            // writes after it are this test's.
            model = fat_area();
            ++timeouts;
        } else if (fs.current_generation != generation && op < 91) {
            write_whole(fs, model);
        }
        const auto wrong = differences(fat_area(), model);
        ASSERT_TRUE(wrong.empty()) << "FAT block " << wrong.front() << " differs from a whole rewrite's"
                                   << " (generation " << fs.current_generation << ", copy " << fs.current_fat << ")";
    }
    // Whatever the writes skipped, the disk mounts to memory's state.
    auto before = listing();
    remount();
    EXPECT_EQ(listing(), before);
    expect_consistent();
    EXPECT_GT(remounts, 10);
    EXPECT_GT(restores, 5);
    EXPECT_GT(timeouts, 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FatWrites,
                         testing::Values(fat_case{512, 1}, fat_case{512, 2}, fat_case{512, 3}, fat_case{4096, 4},
                                         fat_case{4096, 5}),
                         [](const testing::TestParamInfo<fat_case>& info) {
                             return "B" + std::to_string(info.param.block_size) + "_seed" +
                                    std::to_string(info.param.seed);
                         });

// The blocks of the FAT area each FAT write of `change` sends.
template <typename F> std::uint64_t fat_blocks_written(F&& change)
{
    fs_fake::record_written_runs();
    testing::internal::CaptureStdout();
    change();
    testing::internal::GetCapturedStdout();
    std::uint64_t blocks = 0;
    for (const auto& r : fs_fake::written_runs())
        if (r.start < area_blocks())
            blocks += r.length();
    return blocks;
}

class FatWriteSize : public FsFixture {};

// A create rewrites the header's block and the block of the new entry (and
// of the one before, in the copy two changes behind): the same few blocks
// with 100 files as with 3000, and after a remount too.
TEST_F(FatWriteSize, CreatesWriteAFewBlocksWhateverTheFileCount)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3000; ++i)
        fs.create_file("f" + std::to_string(i), meta_of(1), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fs.get_all_files().size(), 3000u);
    ASSERT_GT(table_blocks(3000), 90u);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i)
            EXPECT_LE(fat_blocks_written([&] { fs.create_file("more", meta_of(2), 1); }), 3u);
        remount();
    }
    // A rename in the middle: the header and that entry's block, in each
    // copy once (the first write after a remount may also send the block the
    // last create left behind in that copy).
    const std::uint64_t middle = fs.get_all_files()[1500].id;
    EXPECT_LE(fat_blocks_written([&] { fs.rename_file(middle, "renamed"); }), 3u);
    EXPECT_LE(fat_blocks_written([&] { fs.rename_file(middle, "again"); }), 3u);
    // A delete moves every entry after it.
    const std::uint64_t all = table_blocks(fs.get_all_files().size());
    EXPECT_GE(fat_blocks_written([&] { fs.delete_file(fs.get_all_files()[0].id); }), all - 1);
    auto before = listing();
    remount();
    EXPECT_EQ(listing(), before);
    expect_consistent();
}

// After a write that timed out under way, the copy it went to may hold
// anything: the next write to it is whole.
TEST_F(FatWriteSize, ACopyAWriteMayHaveReachedIsWrittenWhole)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < 600; ++i)
        fs.create_file("f" + std::to_string(i), meta_of(1), 0);
    testing::internal::GetCapturedStdout();
    const std::uint64_t all = table_blocks(601);
    fs_fake::stall_write(2, true); // the create's FAT write lands late
    fs_result r = fs_result::ok;
    testing::internal::CaptureStdout();
    r = fs.create_file("late", meta_of(1), 0).result;
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, fs_result::timed_out);
    EXPECT_EQ(fat_blocks_written([&] { fs.create_file("next", meta_of(1), 0); }), all);
    EXPECT_LE(fat_blocks_written([&] { fs.create_file("then", meta_of(1), 0); }), 3u);
}

// The table's CRC from its pieces equals the CRC of its bytes, across piece
// boundaries and as the table grows and shrinks.
TEST(FatTable, CrcOfPiecesIsTheCrcOfTheImage)
{
    std::mt19937 rng(7);
    std::vector<file> list;
    fat_table t(512);
    for (int step = 0; step < 400; ++step) {
        const std::size_t n = list.size();
        std::size_t first = 0, last = 0;
        if (n == 0 || rng() % 3 != 0) {
            // Several at once, across pieces.
            const std::size_t k = 1 + rng() % 300;
            for (std::size_t i = 0; i < k; ++i) {
                list.emplace_back();
                list.back().meta_extent = {rng(), rng()};
            }
            first = n;
            last = list.size();
        } else if (rng() % 2 == 0) {
            const std::size_t at = rng() % n;
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
            first = at;
            last = list.size();
        } else {
            const std::size_t at = rng() % n;
            list[at].meta_extent.end ^= 1;
            first = at;
            last = at + 1;
        }
        t.update(list, first, last);
        t.runs_for(0, step + 1);
        std::vector<file_segment> entries;
        for (const auto& f : list)
            entries.push_back(f.meta_extent);
        auto want = fat_image(step + 1, entries);
        want.resize((want.size() + 511) / 512 * 512, 0);
        ASSERT_EQ(t.blocks() * 512, want.size());
        ASSERT_TRUE(std::equal(want.begin(), want.end(), t.block(0))) << "step " << step;
    }
}

} // namespace
