// What the file system answers, asserted on its results: a create answers
// an id or its reason, and a refused change leaves the file system and the
// disk as they were. Several file systems live side by side.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_helpers.hpp"

using namespace fs_test;

namespace {

class Refusals : public FsFixture {};

// One refused create: how the disk is made to refuse it, what it answers.
struct refusal_case {
    const char* name;
    std::function<void(filesystem&, std::vector<dma::allocation>&)> arrange;
    std::function<std::uint64_t(filesystem&)> size;
    fs_result expect;
};

std::vector<refusal_case> refusal_cases()
{
    auto blocks = [](std::uint64_t n) { return [n](filesystem&) { return n; }; };
    return {
        {"MoreThanIsFree", [](filesystem&, auto&) {}, [](filesystem& fs) { return fs.free_blocks() + 1; },
         fs_result::no_space},
        {"TableFull",
         [](filesystem& fs, auto&) {
             // Stand-ins for files that exist (the FAT only needs their
             // record extents).
             fs.files.resize(kFatMaxEntries);
             for (std::size_t i = 0; i < fs.files.size(); ++i) {
                 fs.files[i].id = i;
                 fs.files[i].meta_extent = {1, 2};
             }
             fs.current_generation = fs.files.size();
         },
         blocks(1), fs_result::too_many_files},
        // Every free block asked for: none left for the record.
        {"NoRoomForTheRecord", [](filesystem&, auto&) {}, [](filesystem& fs) { return fs.free_blocks(); },
         fs_result::no_record_space},
        {"NoDmaMemory", [](filesystem&, auto& hold) { hold.push_back(dma_alloc->allocate(dma_alloc->largest_free())); },
         blocks(10), fs_result::no_dma_memory},
        {"RecordWriteTimesOut", [](filesystem&, auto&) { fs_fake::stall_write(1, false); }, blocks(10),
         fs_result::timed_out},
        {"FatWriteTimesOut", [](filesystem&, auto&) { fs_fake::stall_write(2, false); }, blocks(10),
         fs_result::timed_out},
        {"DiskReadOnly",
         [](filesystem& fs, auto&) {
             // Both tables destroyed on a disk that holds data.
             fs_fake::poke(0, padded(fat_image(1, {}, false)));
             fs_fake::poke(kFatCopyBytes / 512, padded(fat_image(2, {}, false)));
             testing::internal::CaptureStdout();
             EXPECT_EQ(fs.init_filesystem(fs_fake::device()), 0);
             testing::internal::GetCapturedStdout();
         },
         blocks(1), fs_result::read_only},
    };
}

TEST_F(Refusals, EachCreateRefusalAnswersItsReason)
{
    for (const refusal_case& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        start(512, 65536 + 4096);
        fs_result ok = logged_result([&] { return fs.create_file("kept", meta_of(1), 5).result; });
        ASSERT_EQ(ok, fs_result::ok);
        std::vector<dma::allocation> hold;
        c.arrange(fs, hold);
        const auto files_before = fs.files.size();
        const auto listed = listing();
        const std::uint64_t free_before = fs.free_blocks();
        const std::uint64_t size = c.size(fs);
        const fs_created made = logged_result([&] { return fs.create_file("refused", meta_of(2), size); });
        hold.clear();
        EXPECT_EQ(made.result, c.expect) << fs_result_text(made.result);
        EXPECT_FALSE(made.ok());
        EXPECT_EQ(fs.files.size(), files_before);
        if (c.expect == fs_result::too_many_files)
            continue; // the stand-ins have no records to check
        EXPECT_EQ(listing(), listed);
        EXPECT_EQ(fs.free_blocks(), free_before);
        if (c.expect != fs_result::read_only) {
            // The refusal left nothing behind: the disk mounts as it was.
            remount();
            EXPECT_EQ(listing(), listed);
            expect_consistent();
        }
    }
}

// Each reason has its own words, the ones the command replies use.
TEST(FsResultText, EveryReasonHasItsWords)
{
    const std::vector<std::pair<fs_result, std::string>> table = {
        {fs_result::ok, "Done"},
        {fs_result::no_space, "No space"},
        {fs_result::too_many_files, "Too many files"},
        {fs_result::no_record_space, "No space for metadata"},
        {fs_result::no_dma_memory, "Out of DMA mem"},
        {fs_result::timed_out, "Timed out"},
        {fs_result::read_only, "Disk read only"},
        {fs_result::no_file, "Invalid file"},
        {fs_result::in_use, "File in use"},
    };
    for (const auto& [r, text] : table)
        EXPECT_EQ(fs_result_text(r), text);
}

// Changes refused for want of DMA memory answer so, and change nothing.
TEST_F(Refusals, ChangesWithoutDmaMemoryAnswerSo)
{
    const std::uint64_t a = logged_result([&] { return fs.create_file("a", meta_of(1), 10).id; });
    const auto listed = listing();
    auto hog = dma_alloc->allocate(dma_alloc->largest_free());
    const std::vector<std::pair<const char*, std::function<fs_result()>>> changes = {
        {"rename", [&] { return fs.rename_file(a, "b"); }},
        {"metadata", [&] { return fs.set_metadata(a, meta_of(3)); }},
        {"truncate", [&] { return fs.truncate_file(a, 2, 3); }},
        {"delete", [&] { return fs.delete_file(a); }},
        {"record", [&] { return fs.write_metadata(*fs.get_file(a)); }},
        {"table", [&] { return fs.write_fat(); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(logged_result(change), fs_result::no_dma_memory);
        EXPECT_EQ(listing(), listed);
    }
    hog.reset();
    remount();
    EXPECT_EQ(listing(), listed);
}

// A disk in a vector, for tests that want several disks at once.
class vector_disk : public block_device {
public:
    vector_disk(std::uint32_t block_size, std::uint64_t blocks) : block_(block_size), bytes_(block_size * blocks) {}
    std::uint32_t block_size() const override { return block_; }
    std::uint64_t total_blocks() const override { return bytes_.size() / block_; }
    dma::allocation buffer(std::uint64_t bytes) override
    {
        return dma_alloc ? dma_alloc->allocate(static_cast<std::uint32_t>(bytes)) : dma::allocation{};
    }
    io read_runs(std::span<const file_segment> runs, dma::allocation& buffer, std::chrono::milliseconds) override
    {
        auto* out = buffer.as<std::uint8_t>();
        for (const auto& r : runs) {
            std::memcpy(out, bytes_.data() + r.start * block_, r.length() * block_);
            out += r.length() * block_;
        }
        return io::done;
    }
    io write_runs(std::span<const file_segment> runs, dma::allocation& buffer) override
    {
        const auto* in = buffer.as<const std::uint8_t>();
        for (const auto& r : runs) {
            std::memcpy(bytes_.data() + r.start * block_, in, r.length() * block_);
            in += r.length() * block_;
        }
        return io::done;
    }

private:
    std::uint32_t block_;
    std::vector<std::uint8_t> bytes_;
};

// Two file systems over two disks at once, each with its own files, and a
// copy of one that goes its own way in memory.
TEST(SideBySide, FileSystemsKeepTheirOwnState)
{
    fs_fake::make_pool(64u << 20);
    vector_disk disk_a(512, 65536 + 1000);
    vector_disk disk_b(4096, 8192 + 500);
    filesystem a;
    filesystem b;
    testing::internal::CaptureStdout();
    ASSERT_NE(a.init_filesystem(disk_a), 0);
    ASSERT_NE(b.init_filesystem(disk_b), 0);
    const fs_created a1 = a.create_file("a1", meta_of(1), 7);
    const fs_created b1 = b.create_file("b1", meta_of(2), 3);
    const fs_created b2 = b.create_file("b2", meta_of(3), 4);
    filesystem saved = a;
    const fs_result renamed = a.rename_file(a1.id, "a1 renamed");
    filesystem again_a;
    filesystem again_b;
    const int mounted_a = again_a.init_filesystem(disk_a);
    const int mounted_b = again_b.init_filesystem(disk_b);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a1.ok() && b1.ok() && b2.ok());
    EXPECT_EQ(renamed, fs_result::ok);
    EXPECT_EQ(a1.id, 0u);
    EXPECT_EQ(b1.id, 0u); // ids are per disk
    EXPECT_EQ(b2.id, 1u);
    ASSERT_EQ(a.get_all_files().size(), 1u);
    EXPECT_EQ(a.get_all_files()[0].name, "a1 renamed");
    EXPECT_EQ(saved.get_all_files()[0].name, "a1");
    EXPECT_EQ(b.get_all_files().size(), 2u);
    EXPECT_EQ(a.free_blocks(), 1000u - 7 - 1);
    EXPECT_EQ(b.free_blocks(), 500u - 3 - 4 - 2);
    ASSERT_NE(mounted_a, 0);
    ASSERT_NE(mounted_b, 0);
    EXPECT_EQ(listing(again_a), listing(a));
    EXPECT_EQ(listing(again_b), listing(b));
    fs_fake::drop_pool();
}

} // namespace
