// The file system over the fake disk: mount decisions, limits, allocation
// choices, truncation and the on-disk formats.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs_helpers.hpp"
#include "storage/dma.hpp"

using namespace fs_test;
using testing::HasSubstr;
using testing::Not;

namespace {

// Mounts and changes a small file system over a fake disk, then checks both the state in memory
// and the bytes on disk. A test either goes through the public operations or pokes hand-made
// tables and records before calling remount, which mounts again and returns the log text. Several
// tests compare the listing from before a remount with the one after it, so that memory and disk
// are shown to agree. Parameterised suites run one body over a table of cases. The constant is the
// first block of FAT copy 1 at 512-byte blocks: 0x1000000 / 512 = 32768.
constexpr std::uint64_t kFat1Block512 = 0x1000000 / 512;

// Adds make_file to the shared fixture, for tests that need extents at chosen places instead of
// the ones the allocator would pick.
class FileSystem : public FsFixture {
protected:
    // A file with exactly these data extents (reserved here), its record
    // and the FAT written as an operation would.
    std::uint64_t make_file(std::string name, std::vector<file_segment> segments, metadata m = meta_of(1))
    {
        // The extents are reserved before the record is written, so the allocator cannot put the
        // record on top of them. The loop also has to come before segments is moved into the file
        // below.
        for (const auto& s : segments)
            EXPECT_NE(fs.filealloc.alloc_at(s.start, s.end - s.start), 0u);
        file f;
        // A new file takes the current generation as its id, the same rule create_file follows.
        // The FAT write at the end moves the generation on, so two calls never give the same id.
        f.id = fs.current_generation;
        f.name = std::move(name);
        f.extents = make_extents(std::move(segments));
        f.meta = m;
        fs.files.push_back(std::move(f));
        // The stored element is passed, not f, which has been moved from. The record goes first
        // because the FAT lists where the record lies; a FAT written earlier would have no valid
        // place to name.
        EXPECT_EQ(fs.write_metadata(fs.files.back()), fs_result::ok);
        EXPECT_EQ(fs.write_fat(), fs_result::ok);
        return fs.files.back().id;
    }
};

TEST_F(FileSystem, NeverWrittenDiskMountsEmptyAndFirstFileIsIdZero)
{
    std::string log = remount();
    // The numbers are the bytes of one FAT copy, the block size and the first data block: two
    // copies of 16777216 bytes at 512 bytes a block take 65536 blocks. The allocator line below
    // gives the count, start and end of the data area, 65536 + 4096 = 69632.
    EXPECT_THAT(log, HasSubstr("initfs : 16777216 512 65536\n"));
    EXPECT_THAT(log, HasSubstr("filealloc 4096 65536 69632\n"));
    EXPECT_EQ(fs.current_generation, 0u);
    EXPECT_TRUE(fs.get_all_files().empty());
    EXPECT_EQ(fs.free_blocks(), 4096u);

    const fs_created first = fs.create_file("first", meta_of(1), 10);
    EXPECT_EQ(first.result, fs_result::ok);
    EXPECT_EQ(first.id, 0u);
    ASSERT_NE(fs.get_file(0), nullptr);
    EXPECT_EQ(fs.current_generation, 1u);
    // A blank disk mounts with copy 0 as the current one, so the first change goes to copy 1. The
    // copies then take turns, which is why the second create below lands in copy 0 and the mount
    // after it picks copy 0 with generation 2.
    EXPECT_EQ(fs.current_fat, 1);
    // Copy 1 holds generation 1; copy 0 was never touched.
    auto c1 = fs_fake::peek(kFat1Block512, 1);
    // The FAT header as read here: magic at byte 0, entry count at 12, generation at 16. One
    // create gives one entry and generation 1.
    EXPECT_EQ(get<std::uint32_t>(c1.data()), kFatMagic);
    EXPECT_EQ(get<std::uint32_t>(c1.data() + 12), 1u);
    EXPECT_EQ(get<std::uint64_t>(c1.data() + 16), 1u);
    auto c0 = fs_fake::peek(0, 1);
    EXPECT_EQ(get<std::uint32_t>(c0.data()), 0u);

    EXPECT_EQ(fs.create_file("second", meta_of(2), 10).id, 1u);
    EXPECT_EQ(fs.current_fat, 0);
    remount();
    EXPECT_EQ(fs.current_generation, 2u);
    EXPECT_EQ(fs.current_fat, 0);
    ASSERT_EQ(fs.get_all_files().size(), 2u);
    EXPECT_EQ(fs.get_all_files()[0].name, "first");
    expect_consistent();
}

TEST_F(FileSystem, IdsIncreaseAcrossDeletesAndRemounts)
{
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(fs.create_file("f" + std::to_string(i), meta_of(i), 3).id);
    // The four creates used generations 0 to 3 and left 4 as the current one. The delete writes a
    // table too and moves it to 5, so the next file gets id 5 and id 4 is never given out.
    fs.delete_file(ids[1]);
    remount();
    std::uint64_t next = fs.create_file("late", meta_of(9), 3).id;
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(next, 5u); // one generation for the delete
    auto all = fs.get_all_files();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, 0u);
    EXPECT_EQ(all[1].id, 2u);
    EXPECT_EQ(all[3].id, 5u);
    EXPECT_EQ(fs.get_file(1), nullptr);
    // After the last create the generation is 6, so this asks for an id that no file has had yet,
    // while the line above asks for one whose file is gone.
    EXPECT_EQ(fs.get_file(6), nullptr);
    expect_consistent();
}

TEST_F(FileSystem, RecordAndFatBytesOnDisk)
{
    metadata m = meta_of(77, CPLX_16);
    std::uint64_t id = fs.create_file("abc", m, 5).id;
    const file* f = fs.get_file(id);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->segments().size(), 1u);
    // The disk is empty, so the five data blocks start at the first data block, and the one-block
    // record follows directly at 65541.
    EXPECT_EQ(f->segments()[0], (file_segment{65536, 65541}));
    EXPECT_EQ(f->meta_extent, (file_segment{65541, 65542}));

    auto rec = fs_fake::peek(65541, 1);
    // Record layout: magic at 0, CRC at 4, name length at 8, extent count at 12, id at 16,
    // metadata from 24, then 16 bytes for an extent from 48, then the name. With one extent the
    // name starts at 48 + 16 = 64, and "abc" ends the record at byte 67.
    EXPECT_EQ(get<std::uint32_t>(rec.data()), 0x666B3A57u);
    EXPECT_EQ(get<std::uint32_t>(rec.data() + 8), 3u);
    EXPECT_EQ(get<std::uint32_t>(rec.data() + 12), 1u);
    EXPECT_EQ(get<std::uint64_t>(rec.data() + 16), id);
    EXPECT_EQ(load_metadata(rec.data() + 24), m);
    EXPECT_EQ(get<std::uint64_t>(rec.data() + 48), 65536u);
    EXPECT_EQ(get<std::uint64_t>(rec.data() + 56), 65541u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + 64), 3), "abc");
    // The CRC starts after its own field and stops at the end of the name, so it covers bytes 8 to
    // 66, 59 bytes. The zeros that fill the block are not part of it and are checked separately.
    EXPECT_EQ(get<std::uint32_t>(rec.data() + 4), crc(rec.data() + 8, 67 - 8));
    for (std::size_t i = 67; i < 512; ++i)
        ASSERT_EQ(rec[i], 0) << "padding after the record";

    auto fat = fs_fake::peek(kFat1Block512, 1);
    EXPECT_EQ(fat, padded(fat_image(1, {{65541, 65542}})));
}

// ---- Mount decisions over hand-made disks.

struct mount_case {
    const char* name;
    std::uint64_t g0, g1;    // 0: the copy is invalid
    bool bad_magic0;         // invalid copy 0 by magic (else by CRC)
    // With -1 the corruption field below has no effect. Index 2 spoils a file that copy 1 alone
    // lists; index 0 or 1 spoils one that both copies list, and that decides whether an older
    // table can still be loaded whole.
    int corrupt;             // file index whose record is spoilt, -1 none
    int corruption;          // 0 crc, 1 magic, 2 size, 3 read error, 4 data overlap, 5 record in FAT
                             // area, 6 id of the file before it, 7 id at copy 1's generation
    std::vector<int> expect; // file indexes listed after mount
    int expect_fat;
    std::uint64_t expect_generation;
    // Pieces of text that must appear somewhere in the mount log; their order is not checked.
    std::vector<const char*> logs;
};

// GoogleTest finds this overload by argument type and prints the case name; without it a failing
// case would be shown as a dump of the struct's bytes.
void PrintTo(const mount_case& c, std::ostream* os) { *os << c.name; }

class MountTable : public FileSystem, public testing::WithParamInterface<mount_case> {};

// Three files A, B, C; copy 0 lists A and B, copy 1 lists A, B and C.
TEST_P(MountTable, PicksTheCopyOfTheTable)
{
    const mount_case& c = GetParam();
    // The files are laid out by hand relative to the data area and never pass through the
    // allocator, so the mount has to reserve their blocks itself from what the records say.
    const std::uint64_t S = fs.data_area_start();
    std::vector<file_view> all = {
        {1, "A", meta_of(1), {{S + 0, S + 10}}},
        {2, "B", meta_of(2), {{S + 20, S + 25}, {S + 30, S + 32}}},
        {3, "C", meta_of(3), {{S + 40, S + 50}}},
    };
    // B's record extent is two blocks long although its record fills less than one. A record
    // extent may be longer than the record in it.
    std::vector<file_segment> rec = {{S + 100, S + 101}, {S + 102, S + 104}, {S + 105, S + 106}};
    if (c.corrupt >= 0 && c.corruption == 4)
        all[c.corrupt].segments.push_back({S + 5, S + 6}); // inside A
    // The record is really written to block 10, inside copy 0's area. That does not spoil copy 0:
    // its two entries end at byte 24 + 2 * 16 = 56 of block 0, and the CRC covers nothing beyond
    // the entries counted.
    if (c.corrupt >= 0 && c.corruption == 5)
        rec[c.corrupt] = {10, 11}; // inside the FAT area
    for (int i = 0; i < 3; ++i) {
        // Ids out of order, in records that are otherwise sound.
        file_view written = all[i];
        // Takes the id of the file listed just before, so this needs a corrupt index of at least
        // 1. The copy is changed, not the array, because the expected listing is built from the
        // array later.
        if (i == c.corrupt && c.corruption == 6)
            written.id = all[i - 1].id;
        // Ids must lie below the generation of the table that lists them, since the next create
        // takes that generation as its id. With generation 6, a file with id 6 would collide with
        // the next new one.
        if (i == c.corrupt && c.corruption == 7)
            written.id = c.g1;
        auto bytes = record_image(written);
        // Byte 60 lies in the first extent's end field, which the CRC covers. The header stays as
        // it was, so the magic and length checks pass and the CRC check has to find the damage.
        if (i == c.corrupt && c.corruption == 0)
            bytes[60] ^= 0xFF;
        // Turns the magic from 0x666B3A57 into 0x666B3A56, which is the 1718303318 that the
        // expected log line shows.
        if (i == c.corrupt && c.corruption == 1)
            bytes[0] ^= 0x01;
        // The CRC is not renewed after this change, yet the expected message is the one that
        // prints the length 5000, not the CRC one. The length has to be checked first, as it
        // decides how many bytes the CRC runs over.
        if (i == c.corrupt && c.corruption == 2)
            put<std::uint32_t>(bytes.data() + 8, 5000); // name longer than the extent
        fs_fake::poke(rec[i].start, padded(bytes));
    }
    if (c.corrupt >= 0 && c.corruption == 3)
        fs_fake::fail_reads(rec[c.corrupt].start, rec[c.corrupt].end);

    // For an invalid copy 0 the last argument chooses the fault: false gives a bad CRC, while with
    // bad_magic0 the CRC stays good and the magic alone is spoilt below. Its low byte 0x57 becomes
    // 0xA8, so the log shows 666B3AA8 with 2 entries and generation 3.
    auto copy0 = fat_image(c.g0 ? c.g0 : 3, {rec[0], rec[1]}, c.g0 != 0 || c.bad_magic0);
    if (c.g0 == 0 && c.bad_magic0)
        copy0[0] ^= 0xFF;
    fs_fake::poke(0, padded(copy0));
    // Copy 1 is the one table that lists C. When it is loaded C must show up, and when the mount
    // falls back to copy 0 C must be missing, so the listing alone tells which copy was used.
    fs_fake::poke(kFat1Block512, padded(fat_image(c.g1 ? c.g1 : 3, {rec[0], rec[1], rec[2]}, c.g1 != 0)));

    std::string log = remount();
    std::vector<file_view> want;
    // The expected views come from the untouched array, so a file that loads must match in name,
    // metadata and extents too, not merely be present.
    for (int i : c.expect)
        want.push_back(all[i]);
    EXPECT_EQ(listing(), want) << log;
    EXPECT_EQ(fs.current_fat, c.expect_fat);
    EXPECT_EQ(fs.current_generation, c.expect_generation);
    for (const char* text : c.logs)
        EXPECT_THAT(log, HasSubstr(text));
    // The injected read errors have to go before the steps below, which create a file and mount
    // the disk again.
    fs_fake::clear_read_failures();
    expect_consistent();
    for (const auto& f : want)
        EXPECT_NE(fs.get_file(f.id), nullptr) << "file " << f.id << " not found by its id";

    // The next change goes to the copy that was not loaded, with a new id.
    const fs_created next = fs.create_file("next", meta_of(4), 1);
    EXPECT_EQ(next.result, fs_result::ok);
    EXPECT_EQ(next.id, c.expect_generation);
    // Writing the other copy keeps the loaded table intact until the new one is complete. After a
    // fallback to copy 0 at generation 5, the create replaces the rejected copy 1 with a table of
    // generation 6, and the remount below must choose that one.
    EXPECT_EQ(fs.current_fat, 1 - c.expect_fat);
    auto before = listing();
    remount();
    EXPECT_EQ(listing(), before);
    expect_consistent();
}

// The cases form three groups. With sound records the higher generation wins and a tie goes to
// copy 0. If C is bad, copy 0 is still whole and is loaded instead, at generation 5. If the bad
// file is in both copies, or just one copy is valid, there is no better table to turn to, so the
// newest is loaded without that file: spoiling B leaves {0, 2}.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountTable,
    testing::Values(
        mount_case{"OnlyCopy0", 5, 0, false, -1, 0, {0, 1}, 0, 5, {"FAT CRC failed"}},
        mount_case{"OnlyCopy1", 0, 6, true, -1, 0, {0, 1, 2}, 1, 6, {"FAT load failed: 666B3AA8 2 3\n"}},
        mount_case{"Copy1Newer", 5, 6, false, -1, 0, {0, 1, 2}, 1, 6, {"fa1 3\n"}},
        mount_case{"Copy0Newer", 7, 6, false, -1, 0, {0, 1}, 0, 7, {"fa1 2\n"}},
        mount_case{"TiePicksCopy0", 6, 6, false, -1, 0, {0, 1}, 0, 6, {}},
        mount_case{"NewestRecordCrcFallsBack",
                   5,
                   6,
                   false,
                   2,
                   0,
                   {0, 1},
                   0,
                   5,
                   {"Metadata crc failed 3 ", "Metadata corrupt, attempting to load older version\n"}},
        mount_case{"NewestRecordMagicFallsBack",
                   5,
                   6,
                   false,
                   2,
                   1,
                   {0, 1},
                   0,
                   5,
                   {"Metadata corrupt 3 1718303318 1 1\n", "attempting to load older version"}},
        mount_case{"NewestRecordTooShortFallsBack",
                   5,
                   6,
                   false,
                   2,
                   2,
                   {0, 1},
                   0,
                   5,
                   {"Metadata corrupt 3 1718303319 1 5000\n"}},
        mount_case{"NewestRecordUnreadableFallsBack", 5, 6, false, 2, 3, {0, 1}, 0, 5, {"Metadata read failed\n"}},
        mount_case{"NewestDataOverlapFallsBack",
                   5,
                   6,
                   false,
                   2,
                   4,
                   {0, 1},
                   0,
                   5,
                   {"Cannot reallocate data block, filesystem inconsistent\n"}},
        mount_case{"NewestRecordInFatAreaFallsBack",
                   5,
                   6,
                   false,
                   2,
                   5,
                   {0, 1},
                   0,
                   5,
                   {"Cannot reallocate metadata block, filesystem inconsistent\n"}},
        mount_case{"BothBadLoadsNewestTolerantly", 5, 6, false, 1, 0, {0, 2}, 1, 6, {"Both metadata corrupt\n"}},
        mount_case{"BothBadByOverlapDropsOnlyThatFile",
                   5,
                   6,
                   false,
                   1,
                   4,
                   {0, 2},
                   1,
                   6,
                   {"Both metadata corrupt\n", "Cannot reallocate data block"}},
        mount_case{"SingleCopyTolerant", 0, 6, false, 1, 1, {0, 2}, 1, 6, {"Metadata corrupt 2 "}},
        mount_case{"SingleCopyTolerantUnreadable", 0, 6, false, 0, 3, {1, 2}, 1, 6, {"Metadata read failed\n"}},
        mount_case{"NewestIdRepeatedFallsBack",
                   5,
                   6,
                   false,
                   2,
                   6,
                   {0, 1},
                   0,
                   5,
                   {"Metadata id out of order 2 2 6\n", "attempting to load older version"}},
        mount_case{"NewestIdAtItsGenerationFallsBack",
                   5,
                   6,
                   false,
                   2,
                   7,
                   {0, 1},
                   0,
                   5,
                   {"Metadata id out of order 6 2 6\n", "attempting to load older version"}},
        mount_case{
            "SingleCopyTolerantIdRepeated", 0, 6, false, 1, 6, {0, 2}, 1, 6, {"Metadata id out of order 1 1 6\n"}},
        mount_case{
            "SingleCopyTolerantIdAtGeneration", 0, 6, false, 0, 7, {1, 2}, 1, 6, {"Metadata id out of order 6 0 6\n"}}),
    [](const testing::TestParamInfo<mount_case>& info) { return std::string(info.param.name); });

TEST_F(FileSystem, UnreadableFatAreaFailsTheMount)
{
    fs.create_file("x", meta_of(1), 1);
    // Block 100 belongs to copy 0, while the table of the single create above is in copy 1. The
    // mount must fail all the same, because an unreadable copy could have been the newer one.
    fs_fake::fail_reads(100, 101);
    // Starts at 1 so that the 0 checked below has to come from the mount, which answers 0 for
    // failure and something else for success.
    int result = 1;
    std::string log = remount(&result);
    EXPECT_EQ(result, 0);
    EXPECT_THAT(log, HasSubstr("FAT read failed\n"));
}

TEST_F(FileSystem, NothingLoadableFailsTheMount)
{
    // One copy whose only record cannot get a DMA buffer (far too long).
    const std::uint64_t S = fs.data_area_start();
    // 300000 blocks of 512 bytes are over 150 MB. An unreadable record merely costs its file in a
    // tolerant load, but a missing buffer says nothing about the record, so the whole mount fails
    // and no file is dropped.
    fs_fake::poke(kFat1Block512, padded(fat_image(4, {{S, S + 300000}})));
    int result = 1;
    std::string log = remount(&result);
    EXPECT_EQ(result, 0);
    EXPECT_THAT(log, HasSubstr("No DMA memory available\n"));
    EXPECT_THAT(log, HasSubstr("Unable to load anything\n"));
}

// ---- Disks that cannot be mounted are never written.

struct unmountable_case {
    const char* name;
    int damage;         // see SetUpDisk
    const char* queued; // nullptr: mounts (empty) and is writable
};

void PrintTo(const unmountable_case& c, std::ostream* os) { *os << c.name; }

class Unmountable : public FileSystem, public testing::WithParamInterface<unmountable_case> {
protected:
    // Works on the file system that the fixture has already mounted, so the cases with recordings
    // can use normal creates and spoil the result afterwards. The damage shows at the next
    // remount.
    void SetUpDisk(int damage)
    {
        const std::uint64_t S = fs.data_area_start();
        switch (damage) {
        case 0: // never written: reads as zeros
            break;
        case 1: // never written, on a disk whose unwritten blocks read as ones
            fs_fake::poke(0, std::vector<std::uint8_t>(kFatAreaBytes, 0xFF));
            break;
        case 2: // recordings on it, both copies' CRC spoilt
        case 3: // recordings on it, both copies' first block wiped (entries stay)
            // Three creates write copy 1, copy 0 and copy 1 again, so both copies hold a real
            // table before they are damaged.
            for (int i = 0; i < 3; ++i)
                fs.create_file("rec" + std::to_string(i), meta_of(i), 50);
            for (std::uint64_t block : {std::uint64_t{0}, kFat1Block512}) {
                auto bytes = fs_fake::peek(block, 1);
                // Byte 8 is the start of the stored CRC; the magic, count and entries stay as they
                // were.
                if (damage == 2)
                    bytes[8] ^= 0x40;
                else
                    std::fill(bytes.begin(), bytes.end(), 0);
                fs_fake::poke(block, bytes);
            }
            // A table of three entries ends at byte 24 + 48 = 72 of its first block. With that
            // block wiped the area would be all zeros and look never written, so block 1 is filled
            // to leave traces, as a table of more than 30 entries would.
            if (damage == 3) // entries of a larger table in the second block
                fs_fake::poke(1, padded(fat_image(9, {{S, S + 1}})));
            break;
        case 4: // one stray byte far into copy 1, nothing else
            // Both headers read as zeros here. The byte is found only if the whole table area is
            // looked through before the disk is taken for a new one.
            fs_fake::poke(kFat1Block512 + 5000, padded({0, 0, 7}));
            break;
        case 5: // the FAT area cannot be read
            fs_fake::fail_reads(100, 101);
            break;
        case 6: // the only copy's record cannot get a DMA buffer (far too long)
            fs_fake::poke(kFat1Block512, padded(fat_image(4, {{S, S + 300000}})));
            break;
        }
    }
};

TEST_P(Unmountable, IsLeftReadOnlyAndReported)
{
    const unmountable_case& c = GetParam();
    SetUpDisk(c.damage);
    const fs_fake::image disk = fs_fake::snapshot();
    // The count is kept beside the snapshot because it also shows a write that puts back the same
    // bytes, which comparing the two images would miss.
    const std::uint64_t writes = fs_fake::write_calls();
    int mounted = -1;
    std::string log = remount(&mounted);
    // Read before the create below, so that the list holds what the mount reported and nothing
    // from the refused change.
    auto queued = fs_fake::queued_errors();
    EXPECT_TRUE(fs.get_all_files().empty());
    const fs_created made = fs.create_file("new", meta_of(1), 10);
    const fs_result r = made.result;
    const std::uint64_t id = made.id;
    // An area that is all zeros or all ones counts as never written. Such a disk mounts empty and
    // takes files, the first with id 0, and the remount shows that the new table was really
    // stored.
    if (c.queued == nullptr) {
        EXPECT_NE(mounted, 0) << log;
        EXPECT_TRUE(fs.writable());
        EXPECT_TRUE(queued.empty());
        EXPECT_EQ(r, fs_result::ok);
        EXPECT_EQ(id, 0u);
        remount();
        EXPECT_EQ(fs.get_all_files().size(), 1u);
        return;
    }
    EXPECT_EQ(mounted, 0);
    EXPECT_FALSE(fs.writable());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], c.queued);
    // A disk that was not mounted offers no free blocks, since nobody knows which ones the lost
    // tables had given to files.
    EXPECT_EQ(fs.free_blocks(), 0u);
    EXPECT_EQ(r, fs_result::read_only);
    EXPECT_TRUE(fs.get_all_files().empty());
    EXPECT_EQ(fs.delete_file(0), fs_result::ok); // unknown: nothing to do
    EXPECT_EQ(fs_fake::write_calls(), writes) << "a write reached a disk that was not mounted";
    fs_fake::clear_read_failures();
    EXPECT_TRUE(fs_fake::snapshot() == disk);
}

constexpr const char* kNoValidFat = "init_filesystem : No valid FAT on a used disk, disk read only";

INSTANTIATE_TEST_SUITE_P(
    Cases, Unmountable,
    testing::Values(
        unmountable_case{"NeverWritten", 0, nullptr}, unmountable_case{"NeverWrittenReadsAsOnes", 1, nullptr},
        unmountable_case{"BothCopiesBadCrc", 2, kNoValidFat}, unmountable_case{"BothHeadersWiped", 3, kNoValidFat},
        unmountable_case{"StrayByteInTheTableArea", 4, kNoValidFat},
        unmountable_case{"TableAreaUnreadable", 5, "init_filesystem : FAT read failed, disk read only"},
        unmountable_case{"NothingLoadable", 6, "init_filesystem : Unable to load anything, disk read only"}),
    [](const testing::TestParamInfo<unmountable_case>& info) { return std::string(info.param.name); });

TEST_F(FileSystem, RejectedRecordsGiveTheirBlocksBack)
{
    std::uint64_t a = fs.create_file("a", meta_of(1), 4).id;
    std::uint64_t b = fs.create_file("b", meta_of(2), 6).id;
    auto rb = fs.get_file(b)->meta_extent;
    auto bytes = fs_fake::peek(rb.start, 1);
    // Byte 50 is inside the first extent's start field, so the CRC no longer fits and the blocks
    // this record names must not be trusted.
    bytes[50] ^= 1;
    fs_fake::poke(rb.start, bytes);
    // Make both copies list the bad record, so the load is tolerant.
    fs.create_file("c", meta_of(3), 2);
    // The creates wrote copy 1 with a, copy 0 with a and b, then copy 1 with all three. Without
    // the last one the mount would fall back to the table listing just a, and b's record would not
    // need to be dropped.
    std::string log = remount();
    EXPECT_THAT(log, HasSubstr("Both metadata corrupt\n"));
    EXPECT_NE(fs.get_file(a), nullptr);
    EXPECT_EQ(fs.get_file(b), nullptr);
    // The dropped file's six data blocks and its record block must not stay reserved, or they
    // would be lost to new files until the next clean load.
    expect_consistent();
}

// ---- load_fat limits.

TEST(LoadFat, EntryCountLimit)
{
    std::vector<std::uint8_t> copy(kFatCopyBytes, 0);
    std::vector<file_segment> entries;
    // Fills in a header over zeroed entries. The CRC is stored last because it covers the count
    // and generation as well as the entries.
    auto stamp = [&](std::uint32_t count) {
        put<std::uint32_t>(copy.data(), kFatMagic);
        put<std::uint32_t>(copy.data() + 12, count);
        put<std::uint64_t>(copy.data() + 16, 9);
        // Twelve bytes of count and generation plus 16 for an entry. The count is capped for the
        // length because 0xFFFFF entries would need 24 + 16 * 1048575 = 16777224 bytes, 8 more
        // than a copy holds, and the CRC would read past the vector.
        std::size_t n = 12 + 16ull * std::min<std::uint32_t>(count, kFatMaxEntries);
        put<std::uint32_t>(copy.data() + 8, crc(copy.data() + 12, n));
    };
    stamp(0xFFFFE);
    EXPECT_EQ(filesystem::load_fat(copy, entries), 9u);
    EXPECT_EQ(entries.size(), 0xFFFFEu);

    stamp(0xFFFFF);
    // load_fat answers the table's generation, or 0 for a table it refuses. The CRC was computed
    // over the capped length, and the expected message shows that the count itself is what gets
    // refused.
    std::string log = logged([&] { EXPECT_EQ(filesystem::load_fat(copy, entries), 0u); });
    EXPECT_EQ(log, "FAT load failed: 666B3A57 1048575 9\n");

    stamp(0);
    // Magic and count stay valid, so the CRC is the one thing wrong. With no entries it covers 12
    // bytes, the same range the expected text is computed over.
    put<std::uint32_t>(copy.data() + 8, 1234);
    log = logged([&] { EXPECT_EQ(filesystem::load_fat(copy, entries), 0u); });
    EXPECT_EQ(log, fmt::format("FAT CRC failed 1234 {}\n", crc(copy.data() + 12, 12)));
}

// ---- Creating.

TEST_F(FileSystem, SizeLimits)
{
    const std::uint64_t all = fs.free_blocks();
    fs_result r = fs_result::ok;
    std::string log = logged([&] { r = fs.create_file("big", meta_of(1), all + 1).result; });
    EXPECT_EQ(r, fs_result::no_space);
    // The log gives the size asked for, the free blocks, the files present and the file limit.
    EXPECT_EQ(log, fmt::format("No space {} {} 0 1048574\n", all + 1, all));

    // All free blocks leave none for the record: refused, nothing kept.
    log = logged([&] { r = fs.create_file("all", meta_of(1), all).result; });
    EXPECT_EQ(r, fs_result::no_record_space);
    EXPECT_THAT(log, HasSubstr("No space for metadata 0 all\n"));
    EXPECT_TRUE(fs.get_all_files().empty());
    // The data blocks had already been taken when the record found no room, so they must be given
    // back. The generation also stays at 0, which means a refused create uses up no id.
    EXPECT_EQ(fs.free_blocks(), all);
    EXPECT_EQ(fs.current_generation, 0u);

    // One block less than everything is the largest file that fits: the block left over takes its
    // record, 48 + 16 + 4 = 68 bytes.
    std::uint64_t id = fs.create_file("most", meta_of(1), all - 1).id;
    ASSERT_NE(fs.get_file(id), nullptr);
    EXPECT_EQ(fs.free_blocks(), 0u);
    remount();
    EXPECT_EQ(fs.get_all_files().size(), 1u);
    expect_consistent();
}

TEST_F(FileSystem, EmptyFileHasNoExtentsAndSurvivesRemount)
{
    std::uint64_t id = fs.create_file("empty", meta_of(0), 0).id;
    ASSERT_NE(fs.get_file(id), nullptr);
    // A size of 0 is a valid file. It has a record and an entry in the table, but no extent.
    EXPECT_TRUE(fs.get_file(id)->segments().empty());
    remount();
    ASSERT_NE(fs.get_file(id), nullptr);
    EXPECT_TRUE(fs.get_file(id)->segments().empty());
    expect_consistent();
}

TEST_F(FileSystem, FileCountLimit)
{
    // Stand-ins for files that already exist (the FAT only needs their
    // record extents).
    fs.files.resize(kFatMaxEntries - 1);
    for (std::size_t i = 0; i < fs.files.size(); ++i) {
        fs.files[i].id = i;
        fs.files[i].meta_extent = {1, 2};
    }
    // Ids must stay below the generation, so it is set past the last filler id. The next create
    // then gets 1048573 and fills the last place in the table.
    fs.current_generation = fs.files.size();
    std::uint64_t id = fs.create_file("last", meta_of(1), 1).id;
    EXPECT_EQ(id, kFatMaxEntries - 1);
    EXPECT_EQ(fs.files.size(), kFatMaxEntries);
    fs_result r = fs_result::ok;
    std::string log = logged([&] { r = fs.create_file("one more", meta_of(1), 1).result; });
    EXPECT_EQ(r, fs_result::too_many_files);
    // The request is for one block and there is plenty of space; the equal last two numbers, files
    // present and file limit, show why it is refused.
    EXPECT_EQ(log, fmt::format("No space 1 {} 1048574 1048574\n", fs.free_blocks()));
    // The FAT of 0xFFFFE entries fills its copy exactly.
    auto last = fs_fake::peek(kFat1Block512 + 32767, 1); // last block of copy 1
    EXPECT_EQ(get<std::uint32_t>(fs_fake::peek(kFat1Block512, 1).data() + 12), kFatMaxEntries);
    // The last entry starts at 24 + 16 * 1048573 = 16777192 in the copy. The last block starts at
    // 32767 * 512 = 16776704, and the difference is 488.
    EXPECT_EQ(get<std::uint64_t>(last.data() + 488), fs.files.back().meta_extent.start);
}

// Holes of 10 and 20 blocks (each file's record sits right after its data).
class Holes : public FileSystem {
protected:
    void SetUp() override
    {
        // The 60 data blocks are used up exactly: 10 + 10 + 20 + 20 with the records counted. B
        // and D stay, so the blocks freed by A and C cannot merge and remain two separate holes.
        start(512, 65536 + 60);
        const std::uint64_t S = fs.data_area_start();
        a = fs.create_file("A", meta_of(1), 9).id;  // [S, S+10)
        b = fs.create_file("B", meta_of(2), 9).id;  // [S+10, S+20)
        c = fs.create_file("C", meta_of(3), 19).id; // [S+20, S+40)
        d = fs.create_file("D", meta_of(4), 19).id; // [S+40, S+60)
        ASSERT_EQ(fs.free_blocks(), 0u);
        fs.delete_file(a);
        fs.delete_file(c);
        ASSERT_EQ(fs.free_blocks(), 30u);
        (void)S;
    }
    std::uint64_t a, b, c, d;
};

TEST_F(Holes, FitsInTheTightestHole)
{
    const std::uint64_t S = fs.data_area_start();
    std::uint64_t e = fs.create_file("E", meta_of(5), 6).id;
    // Both holes could take six blocks, and the smaller one is chosen so the larger stays whole.
    // The record takes the next block, which leaves three there, so the 15 blocks of F must come
    // from the second hole.
    ASSERT_EQ(fs.get_file(e)->segments(), (std::vector<file_segment>{{S, S + 6}}));
    EXPECT_EQ(fs.get_file(e)->meta_extent, (file_segment{S + 6, S + 7}));
    std::uint64_t f = fs.create_file("F", meta_of(6), 15).id;
    EXPECT_EQ(fs.get_file(f)->segments(), (std::vector<file_segment>{{S + 20, S + 35}}));
}

TEST_F(Holes, LargeRequestTakesLargestHolesFirst)
{
    const std::uint64_t S = fs.data_area_start();
    std::uint64_t e = fs.create_file("E", meta_of(5), 25).id;
    ASSERT_NE(fs.get_file(e), nullptr);
    // No hole has 25 blocks, so the 20-block hole is used up and 5 come from the other. The
    // extents are in file order, not disk order: the second one has the lower block numbers. With
    // the record, 26 of 30 blocks are used.
    EXPECT_EQ(fs.get_file(e)->segments(), (std::vector<file_segment>{{S + 20, S + 40}, {S, S + 5}}));
    EXPECT_EQ(fs.get_file(e)->meta_extent, (file_segment{S + 5, S + 6}));
    EXPECT_EQ(fs.free_blocks(), 4u);
    remount();
    EXPECT_EQ(fs.get_file(e)->segments().size(), 2u);
    expect_consistent();
}

// ---- Changing fs.files.

TEST_F(FileSystem, DeleteRenameMetadataAndFreeCount)
{
    const std::uint64_t all = fs.free_blocks();
    std::uint64_t a = fs.create_file("a", meta_of(1), 100).id;
    std::uint64_t b = fs.create_file("b", meta_of(2), 50).id;
    // 100 + 1 and 50 + 1 blocks, data and record for both files.
    EXPECT_EQ(fs.free_blocks(), all - 152);

    // The record is 48 + 16 + 1500 = 1564 bytes, just over three blocks. Four new blocks are taken
    // and the old one is released, so the used count goes from 152 to 155.
    fs.rename_file(b, std::string(1500, 'n')); // a record of 4 blocks
    EXPECT_EQ(fs.free_blocks(), all - 155);
    EXPECT_EQ(fs.get_file(b)->meta_extent.end - fs.get_file(b)->meta_extent.start, 4u);
    fs.set_metadata(a, meta_of(42, REAL_16));
    // The new record takes one block and the old one gives one back, so the count does not move.
    EXPECT_EQ(fs.free_blocks(), all - 155);
    fs.delete_file(a);
    EXPECT_EQ(fs.free_blocks(), all - 54);

    // An unknown id must not cause a table write, which would show as a higher generation.
    std::uint64_t gen = fs.current_generation;
    fs.delete_file(a); // unknown ids change nothing
    fs.rename_file(a, "x");
    fs.set_metadata(a, meta_of(1));
    fs.truncate_file(a, 0, 1);
    EXPECT_EQ(fs.current_generation, gen);

    auto before = listing();
    remount();
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fs.get_file(b)->name, std::string(1500, 'n'));
    expect_consistent();
}

// A recording's gap list lives after its record's name: it survives a
// remount (also one that takes more blocks than the record), a list whose
// crc does not match reads as none while the file stays, and removing it
// leaves the padding a record without one has.
TEST_F(FileSystem, GapListsSurviveRemountAndABadOneReadsAsNone)
{
    const std::uint64_t a = fs.create_file("lossy", meta_of(1, REAL_12_RAW), 30).id;
    const std::uint64_t b = fs.create_file("whole", meta_of(1, REAL_12_RAW), 30).id;
    const std::uint64_t c = fs.create_file("never", meta_of(1, REAL_12_RAW), 30).id;
    const std::vector<sample_gap> two{{10, 5}, {100, 20}};
    std::vector<sample_gap> many;
    // 64 gaps of 16 bytes are 1024 bytes, enough to push the record out of its single block.
    for (std::uint64_t k = 0; k < 64; ++k)
        many.push_back({1000 * k, 7 + k});
    ASSERT_EQ(fs.set_gaps(a, true, two), fs_result::ok);
    // An empty list that is known is not the same as no list: b is recorded as having no gaps,
    // while nothing is ever said about c at this point. The difference has to survive the remount.
    ASSERT_EQ(fs.set_gaps(b, true, {}), fs_result::ok);
    expect_consistent();

    const file* fa = fs.get_file(a);
    auto rec = fs_fake::peek(fa->meta_extent.start, 1);
    // The end of the record: header, one extent and a name of five letters, which holds for all
    // three files. The list starts here at byte 69, with its magic first, the count at 8 and the
    // gaps from 12, so the second gap's start is at 12 + 16.
    const std::size_t size = 48 + 16 + 5;
    EXPECT_EQ(get<std::uint32_t>(rec.data() + size), kGapMagic);
    EXPECT_EQ(get<std::uint32_t>(rec.data() + size + 8), 2u);
    EXPECT_EQ(get<std::uint64_t>(rec.data() + size + 12 + 16), 100u);

    remount();
    // The pointer from before the remount is not used again, because the mount builds the file
    // list anew.
    ASSERT_NE(fs.get_file(a), nullptr);
    EXPECT_TRUE(fs.get_file(a)->gaps_known);
    EXPECT_EQ(fs.get_file(a)->gaps, two);
    EXPECT_TRUE(fs.get_file(b)->gaps_known);
    EXPECT_TRUE(fs.get_file(b)->gaps.empty());
    EXPECT_FALSE(fs.get_file(c)->gaps_known);
    expect_consistent();

    ASSERT_EQ(fs.set_gaps(c, true, many), fs_result::ok);
    // 69 + 12 + 1024 = 1105 bytes do not fit in two blocks of 512, so the record grows to three
    // and the list has to be read across block borders.
    EXPECT_EQ(fs.get_file(c)->meta_extent.length(), 3u) << "48 + 16 + 5 + 12 + 1024 bytes";
    remount();
    EXPECT_EQ(fs.get_file(c)->gaps, many);

    // A spoilt list: the file is listed, its gaps are not known.
    fa = fs.get_file(a);
    rec = fs_fake::peek(fa->meta_extent.start, 1);
    // Changes the first gap's start. The record's own CRC ends with the name, so the file still
    // loads and the damage costs the list alone.
    rec[size + 12] ^= 1;
    fs_fake::poke(fa->meta_extent.start, rec);
    remount();
    ASSERT_NE(fs.get_file(a), nullptr);
    EXPECT_EQ(fs.get_file(a)->name, "lossy");
    EXPECT_FALSE(fs.get_file(a)->gaps_known);

    // With known set to false the list is taken away altogether, and the bytes from 69 on must be
    // zero, so that no old magic is left for a later mount to find.
    ASSERT_EQ(fs.set_gaps(b, false, {}), fs_result::ok);
    remount();
    EXPECT_FALSE(fs.get_file(b)->gaps_known);
    rec = fs_fake::peek(fs.get_file(b)->meta_extent.start, 1);
    for (std::size_t i = size; i < rec.size(); ++i)
        ASSERT_EQ(rec[i], 0) << "padding after the record";
    expect_consistent();
}

TEST_F(FileSystem, ARunningMarkSurvivesRemountBesideTheGapList)
{
    const std::uint64_t a = fs.create_file("cut", meta_of(1, REAL_12_RAW), 30).id;
    const std::uint64_t b = fs.create_file("listed", meta_of(1, REAL_12_RAW), 30).id;
    // The two names differ in length, so the tails start at different bytes: 67 for "cut" and 70
    // for "listed".
    const std::size_t size = 48 + 16 + 3;
    ASSERT_EQ(fs.set_recording_progress(a, true, 17), fs_result::ok);
    // A list beside a mark (the format allows it; a recording that starts
    // drops the last one's list, an update of a running one keeps what is there).
    ASSERT_EQ(fs.set_recording_progress(b, true, 0), fs_result::ok);
    // Changes memory alone. The progress call below writes the record from this state, which is
    // how the list and the mark reach the disk together.
    fs.get_file(b)->gaps_known = true;
    fs.get_file(b)->gaps = {{4, 2}};
    ASSERT_EQ(fs.set_recording_progress(b, true, 9), fs_result::ok);
    expect_consistent();

    // Without a list the mark follows the name; a reader of gap lists sees
    // no list there.
    auto rec = fs_fake::peek(fs.get_file(a)->meta_extent.start, 1);
    EXPECT_EQ(get<std::uint32_t>(rec.data() + size), kRunningMagic);
    // The mark has its magic first and the recorded block count at byte 8.
    EXPECT_EQ(get<std::uint64_t>(rec.data() + size + 8), 17u);
    // With one it follows the list, which still reads as before.
    const std::size_t sb = 48 + 16 + 6;
    auto recb = fs_fake::peek(fs.get_file(b)->meta_extent.start, 1);
    EXPECT_EQ(get<std::uint32_t>(recb.data() + sb), kGapMagic);
    // The list is 12 bytes of header and one gap of 16, so the mark starts at 70 + 28 = 98.
    EXPECT_EQ(get<std::uint32_t>(recb.data() + sb + 12 + 16), kRunningMagic);

    remount();
    ASSERT_NE(fs.get_file(a), nullptr);
    EXPECT_TRUE(fs.get_file(a)->recording_running);
    EXPECT_EQ(fs.get_file(a)->recorded_blocks, 17u);
    EXPECT_FALSE(fs.get_file(a)->gaps_known);
    EXPECT_TRUE(fs.get_file(b)->recording_running);
    EXPECT_EQ(fs.get_file(b)->recorded_blocks, 9u);
    EXPECT_EQ(fs.get_file(b)->gaps, (std::vector<sample_gap>{{4, 2}}));
    expect_consistent();

    // A spoilt mark: the file is listed, not marked running.
    rec = fs_fake::peek(fs.get_file(a)->meta_extent.start, 1);
    // Turns the stored 17 into 16, a believable count, so the mark's own check has to catch it.
    rec[size + 8] ^= 1;
    fs_fake::poke(fs.get_file(a)->meta_extent.start, rec);
    remount();
    ASSERT_NE(fs.get_file(a), nullptr);
    EXPECT_EQ(fs.get_file(a)->name, "cut");
    EXPECT_FALSE(fs.get_file(a)->recording_running);

    // The end of the recording clears it: zeros after the list again.
    ASSERT_EQ(fs.set_recording_progress(b, false, 0), fs_result::ok);
    EXPECT_TRUE(fs.get_file(b)->gaps_known);
    remount();
    EXPECT_FALSE(fs.get_file(b)->recording_running);
    EXPECT_EQ(fs.get_file(b)->gaps, (std::vector<sample_gap>{{4, 2}}));
    recb = fs_fake::peek(fs.get_file(b)->meta_extent.start, 1);
    // Starts at byte 98, where the mark was. The list before it must stay, as the checks above
    // show.
    for (std::size_t i = sb + 12 + 16; i < recb.size(); ++i)
        ASSERT_EQ(recb[i], 0) << "padding after the list";
    expect_consistent();

    // A new recording drops the last one's list; its end (the list) drops the mark.
    ASSERT_EQ(fs.set_recording_progress(b, true, 0), fs_result::ok);
    EXPECT_FALSE(fs.get_file(b)->gaps_known);
    ASSERT_EQ(fs.set_gaps(b, true, {}), fs_result::ok);
    remount();
    EXPECT_FALSE(fs.get_file(b)->recording_running);
    EXPECT_TRUE(fs.get_file(b)->gaps_known);
}

struct truncate_case {
    const char* name;
    std::uint64_t start, length;
    // An empty list here means the file itself must be gone after the call, not that it is left
    // with no blocks.
    std::vector<file_segment> expect; // relative to the data area; empty: deleted
};

void PrintTo(const truncate_case& c, std::ostream* os) { *os << c.name; }

class Truncate : public FileSystem, public testing::WithParamInterface<truncate_case> {};

TEST_P(Truncate, KeepsTheRangeAndReleasesTheRest)
{
    const truncate_case& c = GetParam();
    const std::uint64_t S = fs.data_area_start();
    // A file of 10 + 20 + 30 = 60 blocks with gaps between the extents, so a cut computed on file
    // positions cannot pass by treating them as disk blocks.
    std::uint64_t id = make_file("t", {{S + 100, S + 110}, {S + 200, S + 220}, {S + 300, S + 330}});
    const std::uint64_t free_before = fs.free_blocks();
    fs.truncate_file(id, c.start, c.length);

    std::vector<file_segment> want;
    for (auto e : c.expect)
        want.push_back({S + e.start, S + e.end});
    std::uint64_t kept = 0;
    for (auto e : want)
        kept += e.length();
    if (want.empty()) {
        EXPECT_EQ(fs.get_file(id), nullptr);
        // A delete frees the 60 data blocks and the record block. A cut writes a new record and
        // releases the old one, which evens out, so in the other branch just the data blocks make
        // a difference.
        EXPECT_EQ(fs.free_blocks(), free_before + 61);
    } else {
        ASSERT_NE(fs.get_file(id), nullptr);
        EXPECT_EQ(fs.get_file(id)->segments(), want);
        EXPECT_EQ(fs.free_blocks(), free_before + 60 - kept);
    }
    expect_consistent();
    auto before = listing();
    remount();
    EXPECT_EQ(listing(), before);
    expect_consistent();
}

// Start and length count blocks of the file. Start 5 with length 10 keeps the last five blocks of
// the first extent and the first five of the second, {105, 110} and {200, 205}. A start at or past
// the end counts as 0, so 60 with length 5 keeps {100, 105}. A length past the end is cut to the
// file.
INSTANTIATE_TEST_SUITE_P(Cases, Truncate,
                         testing::Values(truncate_case{"Whole", 0, 60, {{100, 110}, {200, 220}, {300, 330}}},
                                         truncate_case{"LongerThanFile", 0, 1000, {{100, 110}, {200, 220}, {300, 330}}},
                                         truncate_case{"EndsAtFirstBoundary", 0, 10, {{100, 110}}},
                                         truncate_case{"EndsAtSecondBoundary", 0, 30, {{100, 110}, {200, 220}}},
                                         truncate_case{"StartsAtBoundary", 10, 20, {{200, 220}}},
                                         truncate_case{"StartsAtBoundaryToEnd", 10, 50, {{200, 220}, {300, 330}}},
                                         truncate_case{"InsideTwoExtents", 5, 10, {{105, 110}, {200, 205}}},
                                         truncate_case{"InsideOneExtent", 12, 3, {{202, 205}}},
                                         truncate_case{"LastBlock", 59, 1, {{329, 330}}},
                                         truncate_case{"StartAtEndTrimsFromBeginning", 60, 5, {{100, 105}}},
                                         truncate_case{"StartBeyondEnd", 1000, 15, {{100, 110}, {200, 205}}},
                                         truncate_case{"FromThirdExtent", 30, 100, {{300, 330}}},
                                         truncate_case{"LengthZeroDeletes", 3, 0, {}}),
                         [](const testing::TestParamInfo<truncate_case>& info) {
                             return std::string(info.param.name);
                         });

// A transfer that still holds a file's extent list (a block write queued
// just before) may still write those blocks: deleting or cutting the file
// keeps them from new files until the transfer lets go of the list.
TEST_F(FileSystem, BlocksOfAListATransferHoldsWaitForIt)
{
    const std::uint64_t all = fs.free_blocks();
    const std::uint64_t a = fs.create_file("a", meta_of(1), 100).id;
    const std::uint64_t b = fs.create_file("b", meta_of(2), 60).id;
    ASSERT_EQ(fs.free_blocks(), all - 162);

    // The copy shares the list with the file. As long as it is held the list lives on, and its
    // blocks stay reserved even when the file is gone.
    extent_list transfer_a = fs.get_file(a)->extents; // as a queued write holds it
    ASSERT_EQ(fs.delete_file(a), fs_result::ok);
    EXPECT_EQ(fs.get_file(a), nullptr);
    // Still taken: 100 waiting data blocks, and 61 for b with its record.
    EXPECT_EQ(fs.free_blocks(), all - 161) << "the record is free, the data waits";
    const std::uint64_t c = fs.create_file("c", meta_of(3), 10).id;
    for (const auto& s : fs.get_file(c)->segments())
        for (const auto& held : *transfer_a)
            EXPECT_TRUE(s.end <= held.start || held.end <= s.start) << "a new file got a held block";
    transfer_a.reset();
    // Letting go of the list frees the 100 blocks at once, without another call on the file
    // system. What remains is b with 61 and c with 11.
    EXPECT_EQ(fs.free_blocks(), all - 61 - 11);

    extent_list transfer_b = fs.get_file(b)->extents;
    ASSERT_EQ(fs.truncate_file(b, 10, 20), fs_result::ok);
    // The file already shows its new length of 20 while the 40 blocks cut off are still reserved
    // through the old list, so length and free count move at different times.
    EXPECT_EQ(file_length(fs.get_file(b)->segments()), 20u);
    EXPECT_EQ(fs.free_blocks(), all - 61 - 11) << "the cut blocks wait";
    transfer_b.reset();
    EXPECT_EQ(fs.free_blocks(), all - 21 - 11);
    expect_consistent();
    remount();
    EXPECT_EQ(fs.free_blocks(), all - 21 - 11);
}

TEST_F(FileSystem, TruncateOnAFullDiskUsesTheReleasedBlocks)
{
    std::uint64_t id = fs.create_file("full", meta_of(1), fs.free_blocks() - 1).id;
    ASSERT_EQ(fs.free_blocks(), 0u);
    fs.truncate_file(id, 0, 100);
    // No block is free when the truncation starts, so its new record can only go into blocks the
    // file gives up. Afterwards 100 data blocks and one record block are in use.
    EXPECT_EQ(file_length(fs.get_file(id)->segments()), 100u);
    EXPECT_EQ(fs.free_blocks(), data_blocks() - 101);
    remount();
    EXPECT_EQ(file_length(fs.get_file(id)->segments()), 100u);
    expect_consistent();
}

// A change whose record cannot be placed is refused and left out of memory
// too: what the host is told is what a restart shows.
TEST_F(FileSystem, RenameOnAFullDiskIsRefused)
{
    std::uint64_t id = fs.create_file("old", meta_of(1), fs.free_blocks() - 1).id;
    fs_result r = fs_result::ok;
    std::string log = logged([&] { r = fs.rename_file(id, "new"); });
    // The old record would have been big enough, but a change is written to a new place and never
    // over the current record, so a full disk has no room for it.
    EXPECT_EQ(r, fs_result::no_record_space);
    EXPECT_THAT(log, HasSubstr("No space for metadata"));
    EXPECT_EQ(fs.get_file(id)->name, "old");
    EXPECT_EQ(fs.set_metadata(id, meta_of(5)), fs_result::no_record_space);
    EXPECT_EQ(fs.get_file(id)->meta, meta_of(1));
    remount();
    EXPECT_EQ(fs.get_file(id)->name, "old");
    EXPECT_EQ(fs.get_file(id)->meta, meta_of(1));
    expect_consistent();
}

// ---- Out of DMA memory.

TEST_F(FileSystem, DeleteWithoutDmaMemoryForTheFatIsRefused)
{
    std::uint64_t a = fs.create_file("a", meta_of(1), 100).id;
    const std::uint64_t free_before = fs.free_blocks();
    const auto before = listing();
    // The FAT write needs only the blocks it changes: none at all is left.
    auto hog = dma_alloc->allocate(dma_alloc->largest_free());
    // Makes sure the pool was one free piece and the allocation took all of it; otherwise the
    // delete could still get a buffer and the test would show nothing.
    ASSERT_EQ(dma_alloc->free_total(), 0u);
    fs_result r = fs_result::ok;
    std::string log = logged([&] { r = fs.delete_file(a); });
    EXPECT_EQ(r, fs_result::no_dma_memory);
    EXPECT_THAT(log, HasSubstr("No DMA memory available\n"));
    // The FAT on disk still lists the file, and so does memory.
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fs.free_blocks(), free_before);
    expect_consistent();
    hog.reset();

    // The same delete works once memory is back, so the refusal left nothing half done. It frees
    // 100 data blocks and the record.
    EXPECT_EQ(fs.delete_file(a), fs_result::ok);
    EXPECT_EQ(fs.free_blocks(), free_before + 101);
    remount();
    EXPECT_TRUE(fs.get_all_files().empty());
    expect_consistent();
}

TEST_F(FileSystem, CreateWithoutDmaMemoryIsRefused)
{
    const std::uint64_t free_before = fs.free_blocks();
    auto hog = dma_alloc->allocate(dma_alloc->largest_free());
    fs_result r = fs_result::ok;
    std::string log = logged([&] { r = fs.create_file("a", meta_of(1), 10).result; });
    EXPECT_EQ(r, fs_result::no_dma_memory);
    EXPECT_THAT(log, HasSubstr("No DMA memory available 0 a\n"));
    EXPECT_TRUE(fs.get_all_files().empty());
    // The blocks reserved for the new file have to come back when its record cannot be written.
    EXPECT_EQ(fs.free_blocks(), free_before);
}

// ---- Both block sizes.

class BlockSizes : public FileSystem, public testing::WithParamInterface<std::uint32_t> {
protected:
    // The two FAT copies take 32 MiB whatever the block size, so 65536 blocks at 512 bytes and
    // 8192 at 4096. The 5000 blocks on top are the data area in both runs.
    void SetUp() override { start(GetParam(), 0x2000000 / GetParam() + 5000); }
};

TEST_P(BlockSizes, LayoutAndRoundTrip)
{
    const std::uint32_t B = GetParam();
    EXPECT_EQ(fs.data_area_start(), 0x2000000u / B);
    std::string log = remount();
    EXPECT_THAT(log, HasSubstr(fmt::format("initfs : 16777216 {} {}\n", B, 0x2000000 / B)));
    std::uint64_t a = fs.create_file(std::string(5000, 'a'), meta_of(1), 7).id; // multi-block record at 512
    std::uint64_t b = fs.create_file("b", meta_of(2), 9).id;
    fs.truncate_file(a, 2, 3);
    fs.rename_file(b, "bee");
    const auto rec = fs.get_file(a)->meta_extent;
    // The record is 48 + 16 + 5000 = 5064 bytes, which rounds up to 10 blocks of 512 or 2 of 4096.
    // Cutting to blocks 2 to 4 leaves a single extent, so there is one 16-byte entry to count.
    EXPECT_EQ(rec.end - rec.start, (48 + 16 + 5000 + B - 1) / B);
    // The FAT lives at byte 0 or 16 MiB whatever the block size.
    auto fat = fs_fake::peek(fs.current_fat * (0x1000000 / B), 1);
    EXPECT_EQ(get<std::uint64_t>(fat.data() + 16), fs.current_generation);
    auto before = listing();
    remount();
    EXPECT_EQ(listing(), before);
    expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizes, testing::Values(512u, 4096u));

TEST_F(FileSystem, SeekOverAFile)
{
    const std::uint64_t S = fs.data_area_start();
    std::uint64_t id = make_file("s", {{S + 100, S + 110}, {S + 200, S + 205}});
    const auto& segs = fs.get_file(id)->segments();
    EXPECT_EQ(seek(segs, 0), (file_position{0, S + 100, 0}));
    // The result holds the extent's index, the disk block and the position in the file. Position
    // 14 is 10 blocks of the first extent and 4 into the second, hence S + 204.
    EXPECT_EQ(seek(segs, 14), (file_position{1, S + 204, 14}));
    // A position past the end is held at the file's length, 10 + 5 = 15.
    EXPECT_EQ(seek(segs, ~0ull).position, 15u);
}

} // namespace
