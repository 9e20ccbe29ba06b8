/*
 * Tests reading, mapping and building file packs: data appended to a library, followed by a
 * directory of 64-byte entries and an 8-byte trailer holding the count and a magic number. The
 * fixture writes hand-made images into a temporary directory, the loader opens them, and names,
 * offsets, contents or the exact failure text are compared. Damaged and random directories check
 * that sizes and counts are bounded by the file. The last tests compare the pack builder with the
 * hand-made layout and run the packing tool as a separate process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "pack_files.hpp"
#include "plugin/core/data_pack.hpp"
#include "plugin/core/file_pack_loader.hpp"
#include "testkit/temp_dir.hpp"
#include "zellib/exception_format.hpp"

using tessiv::testkit::TempDir;

namespace {

using namespace packtest;
using StreamCask::FilePackLoader;
using StreamCask::MappedRegion;

// Turns an expected exception into its text, so that one comparison covers both that it was thrown
// and what it says. An exception of another type is not caught here and fails the test.
template <typename F> std::string failure(F&& f)
{
    try {
        f();
    } catch (const ExceptionFormat& e) {
        return e.what();
    }
    return "no failure";
}

class PackTest : public ::testing::Test {
protected:
    // Returns the path as a string, the form the loader and the mapping calls take; a second call
    // with the same name replaces the first file.
    std::string write(const Bytes& bytes, const std::string& name = "lib.zelplugin")
    {
        const auto path = dir / name;
        write_file(path, bytes);
        return path.string();
    }
    TempDir dir;
};

// ---- packs that are not packs --------------------------------------------------------

struct BadPack {
    const char* name;
    Bytes file;
    // The exact text the loader's constructor must throw.
    const char* message;
};

// Appends a trailer alone, without directory entries, so that the count can claim more entries
// than the bytes before it can hold.
Bytes with_tail(Bytes b, std::uint32_t count, std::uint32_t magic)
{
    put_u32(b, count);
    put_u32(b, magic);
    return b;
}

class BadPackTest : public PackTest, public ::testing::WithParamInterface<BadPack> {};

TEST_P(BadPackTest, FailsWithoutReadingOutsideTheFile)
{
    const std::string path = write(GetParam().file);
    // The failure has to come from the constructor: a loader that exists has already accepted its
    // directory.
    EXPECT_EQ(failure([&] { FilePackLoader loader(path); }), GetParam().message);
}

// The bytes in front of the pack data; in a pack laid out behind them the first entry begins at
// offset 300.
const Bytes kLib = pattern(300, 1);

// Four entries need 4 x 64 = 256 directory bytes, but CountPastStart has only 192. In
// SizePastStart an entry claims 11 bytes where 10 precede the directory, so it would start at -1.
// In SizesWrapAround the sizes 0xFFFFFFF0 + 0x20 come to 16 in 32 bits, which would look
// plausible, so the sum has to be checked in a wider type.
INSTANTIATE_TEST_SUITE_P(
    Packs, BadPackTest,
    ::testing::Values(
        BadPack{"Empty", {}, "Missing data pack!"}, BadPack{"SevenBytes", Bytes(7, 0xE5), "Missing data pack!"},
        BadPack{"NoTrailer", kLib, "Missing data pack!"},
        BadPack{"WrongMagic", layout(kLib, {{"a", pattern(10, 2)}}, -1, 0x5EEDBEE6), "Missing data pack!"},
        BadPack{"MagicByteSwapped", layout(kLib, {{"a", pattern(10, 2)}}, -1, 0xE5BEED5E), "Missing data pack!"},
        // A directory longer than the file.
        BadPack{"CountPastStart", with_tail(Bytes(64 * 3, 0), 4, 0x5EEDBEE5), "Missing data pack!"},
        BadPack{"CountHuge", layout(kLib, {{"a", pattern(10, 2)}}, 0xFFFFFFFF), "Missing data pack!"},
        BadPack{"CountOnlyTrailer", with_tail({}, 1, 0x5EEDBEE5), "Missing data pack!"},
        // Sizes that reach before the start of the file.
        BadPack{"SizePastStart", layout({}, {{"a", pattern(10, 2), 11}}), "Missing data pack!"},
        BadPack{"SizeHuge", layout(kLib, {{"a", pattern(10, 2), 0xFFFFFFFF}}), "Missing data pack!"},
        BadPack{"SizesAddUpPastStart",
                layout(pattern(5, 3), {{"a", pattern(10, 2)}, {"b", pattern(10, 4), 0x7FFFFFFF}}),
                "Missing data pack!"},
        BadPack{"SizesWrapAround", layout(kLib, {{"a", pattern(10, 2), 0xFFFFFFF0}, {"b", pattern(10, 4), 0x20}}),
                "Missing data pack!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackTest, MissingFileIsMissingPack)
{
    // A file that cannot be opened gives the same text as one without a pack.
    EXPECT_EQ(failure([&] { FilePackLoader loader((dir / "absent").string()); }), "Missing data pack!");
}

// ---- the directory ---------------------------------------------------------------------

TEST_F(PackTest, CountZeroHasNoFiles)
{
    // A valid trailer with count zero is a pack with no files, not a missing pack; only the
    // lookups fail.
    FilePackLoader loader(write(layout(kLib, {})));
    EXPECT_TRUE(loader.names().empty());
    EXPECT_EQ(failure([&] { loader.readFile("streamcask.rcc"); }), "Requested non existent file");
    EXPECT_EQ(failure([&] { loader.mapFile(""); }), "Requested non existent file");
}

TEST_F(PackTest, ReadsEveryFileAtItsOffset)
{
    const std::vector<Entry> entries = {
        {"Tessiv30_StreamCask.zelapp", pattern(5000, 9)}, {"empty", {}}, {"streamcask.rcc", pattern(777, 3)}};
    FilePackLoader loader(write(layout(kLib, entries)));
    ASSERT_EQ(loader.names().size(), 3u);
    // Entries lie back to back behind the library in directory order, so the expected offset is a
    // running sum: 300, then 5300 for the empty entry, and 5300 again for the one after it.
    std::uint64_t offset = kLib.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(loader.names()[i], entries[i].name);
        EXPECT_EQ(loader.offset(i), offset);
        EXPECT_EQ(loader.size(i), entries[i].bytes.size());
        EXPECT_EQ(loader.readFile(entries[i].name), entries[i].bytes);
        offset += entries[i].bytes.size();
    }
    // mmap refuses a length of zero, so an empty entry yields a region that is not mapped instead
    // of an exception.
    EXPECT_FALSE(loader.mapFile("empty").mapped());
}

TEST_F(PackTest, SixtyCharacterNameIsReadWhole)
{
    const std::string sixty(60, 'n');
    FilePackLoader loader(write(layout(kLib, {{sixty, pattern(20, 1)}, {sixty + "x", pattern(5, 2)}})));
    // The second name was cut to 60 bytes when written: both are the same.
    EXPECT_EQ(loader.names()[0], sixty);
    // At 60 characters the name fills its field and leaves no room for a terminating zero, so the
    // reader has to stop at the field's end.
    EXPECT_EQ(loader.names()[1], sixty);
    EXPECT_EQ(loader.readFile(sixty), pattern(20, 1));
    EXPECT_EQ(failure([&] { loader.readFile(sixty.substr(1)); }), "Requested non existent file");
}

TEST_F(PackTest, FirstOfDuplicateNamesWins)
{
    FilePackLoader loader(write(layout(kLib, {{"a", pattern(20, 1)}, {"b", pattern(3, 2)}, {"a", pattern(30, 5)}})));
    EXPECT_EQ(loader.readFile("a"), pattern(20, 1));
    // Reading and mapping must pick the same entry: 20 bytes is the first "a", 30 would be the
    // second.
    EXPECT_EQ(loader.mapFile("a").size(), 20u);
}

TEST_F(PackTest, NamesAreCaseSensitiveAndWhole)
{
    FilePackLoader loader(write(layout(kLib, {{"streamcask.rcc", pattern(20, 1)}})));
    using namespace std::string_literals;
    // The `s` suffix keeps the zero byte at the end of the last name, making it 15 characters
    // long. It must not match the stored name, although a comparison that stops at the first zero
    // would say so.
    for (const std::string& name : {"StreamCask.rcc"s, "streamcask.rc"s, "streamcask.rcc "s, "streamcask.rcc\0"s})
        EXPECT_EQ(failure([&] { loader.readFile(name); }), "Requested non existent file") << name;
}

TEST_F(PackTest, FileShrunkAfterOpeningIsTooShort)
{
    const std::string path = write(layout(kLib, {{"a", pattern(5000, 1)}}));
    FilePackLoader loader(path);
    // The directory was read while the file was whole. The entry spans bytes 300 to 5300 and the
    // file now ends at 400, so the length has to be checked again at each access; touching a
    // mapping past the end of the file would raise SIGBUS.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kLib.size() + 100)), 0);
    EXPECT_EQ(failure([&] { loader.readFile("a"); }), "File too short");
    EXPECT_EQ(failure([&] { loader.mapFile("a"); }), "File too short");
}

// A directory made of random values either fails with the pack's messages or
// describes files that lie inside the data area and read back as its bytes.
TEST_F(PackTest, RandomDirectoriesNeverPointOutsideTheFile)
{
    // A fixed seed repeats the same 400 directories on each run, so a failing round can be
    // reproduced.
    std::mt19937 rng(20240611);
    const Bytes lib = pattern(1000, 7);
    for (int round = 0; round < 400; ++round) {
        std::vector<Entry> entries(rng() % 5);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Entry& e = entries[i];
            e.name = "file" + std::to_string(i);
            e.bytes = pattern(rng() % 600, static_cast<std::uint8_t>(rng()));
            // A quarter of the entries claim a size up to 2999, a quarter one of the four largest
            // 32-bit values, and the rest keep the default.
            switch (rng() % 4) {
            case 0: e.sizeField = rng() % 3000; break;
            case 1: e.sizeField = 0xFFFFFFFFu - rng() % 4; break;
            default: break;
            }
        }
        std::int64_t count = -1;
        // About a quarter of the rounds claim 0 to 7 entries whatever the real number is; one
        // round in eight then gets one of the sixteen largest 32-bit counts instead.
        if (rng() % 4 == 0) count = rng() % 8;
        if (rng() % 8 == 0) count = 0xFFFFFFFFu - rng() % 16;
        const Bytes file = layout(lib, entries, count);
        const std::string path = write(file);
        try {
            FilePackLoader loader(path);
            // Where the directory starts according to the count the loader accepted, which may
            // differ from the number of entries written.
            const std::uint64_t directory = file.size() - 8 - 64 * loader.names().size();
            for (std::size_t i = 0; i < loader.names().size(); ++i) {
                ASSERT_LE(loader.offset(i) + loader.size(i), directory);
                // With false sizes the entries no longer line up with what was written, so the
                // expected bytes are cut from the file image at the loader's own offsets.
                const Bytes expected(file.begin() + static_cast<std::ptrdiff_t>(loader.offset(i)),
                                     file.begin() + static_cast<std::ptrdiff_t>(loader.offset(i) + loader.size(i)));
                EXPECT_EQ(loader.readFile(loader.names()[i]), expected);
            }
        } catch (const ExceptionFormat& e) {
            // Opening may succeed and a later read still fail, so both texts are accepted here;
            // other texts are not.
            EXPECT_TRUE(std::string(e.what()) == "Missing data pack!" || std::string(e.what()) == "File too short")
                << e.what();
        }
    }
}

// ---- mapping ----------------------------------------------------------------------------

TEST_F(PackTest, UnalignedEntryIsMappedAtItsByte)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Offsets just past, just before and exactly on a page boundary.
    for (std::size_t prefix : {page * 2 + 13, page - 1, page, std::size_t{1}}) {
        // Longer than a page, so the mapping covers more than one page even when the entry starts
        // on a boundary.
        const Bytes content = pattern(page + 123, static_cast<std::uint8_t>(prefix));
        FilePackLoader loader(write(layout(pattern(prefix, 5), {{"streamcask.rcc", content}})));
        MappedRegion region = loader.mapFile("streamcask.rcc");
        ASSERT_TRUE(region.mapped());
        EXPECT_EQ(region.size(), content.size());
        // mmap takes only page-aligned offsets, so the view starts at the page boundary below the
        // entry and data() lies prefix % page bytes into it: 13 for two pages + 13, and 0 for
        // exactly one page.
        EXPECT_EQ(static_cast<std::size_t>(region.data() - static_cast<const std::uint8_t*>(region.view())),
                  prefix % page)
            << prefix;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.view()) % page, 0u);
        EXPECT_EQ(Bytes(region.data(), region.data() + region.size()), content) << prefix;
    }
}

TEST_F(PackTest, MappingOwnsAndReleasesTheView)
{
    const std::string path = write(pattern(10000, 1), "plain");
    // The arguments after the path are offset and length; length 0 means up to the end of the
    // file, here 10000 - 5000 = 5000 bytes.
    MappedRegion a = MappedRegion::map(path, 5000, 0);
    EXPECT_EQ(a.size(), 5000u);
    EXPECT_EQ(a.data()[0], pattern(10000, 1)[5000]);
    MappedRegion b = std::move(a);
    // The moved-from region must give up the view, or two destructors would unmap the same pages.
    EXPECT_FALSE(a.mapped());
    EXPECT_TRUE(b.mapped());
    b.unmap();
    EXPECT_FALSE(b.mapped());
    EXPECT_EQ(b.data(), nullptr);
}

TEST_F(PackTest, MappingFailures)
{
    const std::string path = write(pattern(100, 1), "plain");
    // The 2 in the text is errno ENOENT.
    EXPECT_EQ(failure([&] { MappedRegion::map((dir / "absent").string(), 0, 0); }), "File open for memmap failed (2)");
    // Starting exactly at the end leaves nothing to map, which counts as too short even with
    // length 0.
    EXPECT_EQ(failure([&] { MappedRegion::map(path, 100, 0); }), "File too short");
    EXPECT_EQ(failure([&] { MappedRegion::map(path, 50, 51); }), "File too short");
    EXPECT_EQ(failure([&] { MappedRegion::map(path, 101, 1); }), "File too short");
    // Offset plus length wraps around to 1 in 64 bits, so a check on the plain sum would accept
    // this range.
    EXPECT_EQ(failure([&] { MappedRegion::map(path, ~std::uint64_t{0}, 2); }), "File too short");
    EXPECT_EQ(MappedRegion::map(path, 50, 50).size(), 50u);
}

// ---- building packs ----------------------------------------------------------------------

TEST_F(PackTest, BuiltPackReadsBack)
{
    // Covers both limits: a name of the full 60 characters and a file without bytes.
    const std::vector<StreamCask::pack::StoredFile> files = {
        {"Tessiv30_StreamCask.zelapp", pattern(4097, 1)}, {std::string(60, 'z'), pattern(1, 2)}, {"e", {}}};
    Bytes file = kLib;
    const Bytes pack = StreamCask::pack::build(files, kLib.size());
    file.insert(file.end(), pack.begin(), pack.end());
    // Laid out exactly as by hand.
    std::vector<Entry> entries;
    for (const auto& f : files) entries.push_back({f.name, f.bytes});
    EXPECT_EQ(file, layout(kLib, entries));
    FilePackLoader loader(write(file));
    for (const auto& f : files) EXPECT_EQ(loader.readFile(f.name), f.bytes);
}

TEST_F(PackTest, BuildRefusesWhatThePackCannotHold)
{
    EXPECT_NE(failure([] { StreamCask::pack::build({{std::string(61, 'n'), {}}}); }), "no failure");
    // The explicit length 3 keeps the zero byte inside the name; built from the literal alone, the
    // string would be just "a".
    EXPECT_NE(failure([] { StreamCask::pack::build({{std::string("a\0b", 3), {}}}); }), "no failure");
    // 0xFFFFFFC0 bytes in front plus one 64-byte directory entry already make 2^32 bytes, before
    // the trailer is added.
    EXPECT_NE(failure([] { StreamCask::pack::build({{"a", {}}}, 0xFFFFFFC0u); }), "no failure");
}

// The tool as the build runs it: a copy of the library with the pack
// appended; the library's bytes stay as they were.
TEST_F(PackTest, MkpackAppendsToACopy)
{
    const std::string lib = write(pattern(12345, 4), "libStreamCask.so");
    write_file(dir / "Tessiv30_StreamCask.zelapp", pattern(3000, 5));
    write_file(dir / "res.bin", pattern(700, 6));
    const std::string out = (dir / "StreamCask.zelplugin").string();
    // The output comes first, then the library, then the inputs. A plain path is stored under its
    // file name, while name=path stores the file under the given name, so res.bin becomes
    // streamcask.rcc.
    const std::string command = std::string(TESSIV_MKPACK) + " " + out + " " + lib + " " +
                                (dir / "Tessiv30_StreamCask.zelapp").string() +
                                " streamcask.rcc=" + (dir / "res.bin").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(read_file(lib), pattern(12345, 4));
    const Bytes packed = read_file(out);
    // Stops the test here if the output is too short, because the next check takes iterators 12345
    // bytes in.
    ASSERT_GT(packed.size(), 12345u);
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 12345), pattern(12345, 4));
    FilePackLoader loader(out);
    ASSERT_EQ(loader.names(), (std::vector<std::string>{"Tessiv30_StreamCask.zelapp", "streamcask.rcc"}));
    EXPECT_EQ(loader.offset(0), 12345u);
    EXPECT_EQ(loader.readFile("Tessiv30_StreamCask.zelapp"), pattern(3000, 5));
    EXPECT_EQ(loader.readFile("streamcask.rcc"), pattern(700, 6));
    // The temporary file must be gone once the tool has succeeded.
    EXPECT_FALSE(std::filesystem::exists(out + ".partial"));
}

TEST_F(PackTest, MkpackFailsOnAMissingInput)
{
    const std::string lib = write(pattern(100, 4), "lib.so");
    const std::string out = (dir / "out.zelplugin").string();
    // The tool's error output is expected here and is kept out of the test log.
    const std::string command =
        std::string(TESSIV_MKPACK) + " " + out + " " + lib + " " + (dir / "absent").string() + " 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
    // A failed run must not leave an output that could be taken for a finished plugin.
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
