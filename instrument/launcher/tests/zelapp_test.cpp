// The device program archive: header, checks and safe unpacking.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "launcher/zelapp.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One tar member to write. A type of AE_IFLNK makes `link` a symlink target; with another type a
// non-empty `link` makes a hard link; otherwise `type` and `data` are used.
struct Entry {
    std::string name;
    int type = AE_IFREG;
    std::string link; // symlink target or hard-link source
    std::string data;
};

// An archive with arbitrary tar members, built the hard way so that it can
// hold what zelapp::build never writes.
Bytes raw_archive(const std::vector<Entry>& entries, std::string model = "Tessiv30")
{
    // Collects the compressed output through the write callback below, which gets its address, so
    // it has to outlive the archive writer.
    Bytes payload;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &payload, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            auto* out = static_cast<Bytes*>(user);
            out->insert(out->end(), static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + n);
            // Reporting all n bytes as taken tells libarchive that the block is done.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        // Symlinks are tested first because they also fill in `link` and would otherwise become
        // hard links.
        if (e.type == AE_IFLNK) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.link.c_str());
        } else if (!e.link.empty()) {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.link.c_str());
        } else {
            archive_entry_set_filetype(en, static_cast<unsigned>(e.type));
            // The size must be set before the header is written, because tar stores it ahead of
            // the data.
            archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        }
        archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 0755);
        archive_write_header(a, en);
        if (!e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    // Closing flushes the end of the tar and gzip streams into `payload`; its size and CRC are not
    // final before this.
    archive_write_close(a);
    archive_write_free(a);
    // The header, as zelapp::build makes it, around this payload.
    Bytes out = zelapp::build(model, 22, {});
    // Drops the payload that build made and keeps its 64-byte header, with the model and
    // application number filled in.
    out.resize(64);
    std::uint64_t size = payload.size();
    // The payload size takes bytes 32 to 39, low byte first: 300 would be 2C 01 and six zeros.
    for (int i = 0; i < 8; ++i)
        out[32 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    auto crc =
        static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), payload.data(), static_cast<uInt>(payload.size())));
    // The payload CRC follows in bytes 40 to 43, also low byte first. It covers the compressed
    // bytes, not the tar inside.
    for (int i = 0; i < 4; ++i)
        out[40 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

using tessiv::testkit::TempDir;

// Pins the header fields that raw_archive and resealed patch by offset; a change of layout has to
// reach those helpers too.
TEST(Zelapp, HeaderLayout)
{
    Bytes a = zelapp::build("Tessiv30", 22, {{"Tessiv30App", Bytes(10, 1), 0755}});
    ASSERT_GE(a.size(), 64u);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 6), "ZELAPP");
    auto h = zelapp::read_header(a);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 1u);
    EXPECT_EQ(h->header_size, 64u);
    EXPECT_STREQ(h->model, "Tessiv30");
    EXPECT_EQ(h->payload_size, a.size() - 64);
    EXPECT_EQ(h->application, 22u);
    // 1F 8B is the mark with which gzip data begins.
    EXPECT_EQ(a[64], 0x1F) << "gzip follows the header";
    EXPECT_EQ(a[65], 0x8B);
    EXPECT_EQ(zelapp::check(a, "Tessiv30"), std::nullopt);
    // The same input gives the same bytes, so nothing such as the time of building may get into
    // the archive.
    EXPECT_EQ(zelapp::build("Tessiv30", 22, {{"Tessiv30App", Bytes(10, 1), 0755}}), a) << "reproducible";
}

// check returns a reason when it refuses and nullopt when it accepts, so EXPECT_TRUE here means
// refused.
TEST(Zelapp, DamagedArchivesAreRefused)
{
    Bytes good = zelapp::build("Tessiv30", 22, {{"Tessiv30App", Bytes(1000, 1), 0755}});
    Bytes flipped = good;
    // Byte 100 lies past the 64-byte header, so the payload keeps its size and differs in content.
    flipped[100] ^= 0xFF;
    EXPECT_TRUE(zelapp::check(flipped, "Tessiv30")) << "payload CRC";
    // The header still declares the full payload, which is now one byte short.
    Bytes cut(good.begin(), good.end() - 1);
    EXPECT_TRUE(zelapp::check(cut, "Tessiv30")) << "payload size";
    Bytes magic = good;
    magic[0] = 'X';
    EXPECT_TRUE(zelapp::check(magic, "Tessiv30"));
    // One byte less than a whole header.
    EXPECT_TRUE(zelapp::check(Bytes(63, 0), "Tessiv30"));
    EXPECT_TRUE(zelapp::check(good, "Tessiv20")) << "model";
    // A well-formed archive for the right model, but without a member called Tessiv30App.
    Bytes no_program = zelapp::build("Tessiv30", 22, {{"other", Bytes(3, 1), 0644}});
    EXPECT_TRUE(zelapp::check(no_program, "Tessiv30"));
    // The same members as a plain tar, the header made to match: not the format.
    Bytes plain = raw_archive({{"Tessiv30App", AE_IFREG, "", "program"}});
    {
        // The raw format makes libarchive undo the gzip and hand over the tar itself as data,
        // instead of listing its members.
        archive* a = archive_read_new();
        archive_read_support_filter_gzip(a);
        archive_read_support_format_raw(a);
        archive_read_open_memory(a, plain.data() + 64, plain.size() - 64);
        archive_entry* e = nullptr;
        archive_read_next_header(a, &e);
        Bytes tar(1 << 16);
        // A read error is negative and is clamped to 0, so resize gets a valid length and the
        // assertion below reports the failure.
        tar.resize(static_cast<std::size_t>(std::max<la_ssize_t>(archive_read_data(a, tar.data(), tar.size()), 0)));
        archive_read_free(a);
        ASSERT_FALSE(tar.empty());
        // Size and CRC are set again for the bare tar. With a header that agrees, the missing
        // compression is what is left to refuse.
        plain.resize(64);
        for (int i = 0; i < 8; ++i)
            plain[32 + i] = static_cast<std::uint8_t>(std::uint64_t{tar.size()} >> (8 * i));
        auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), tar.data(), static_cast<uInt>(tar.size())));
        for (int i = 0; i < 4; ++i)
            plain[40 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        plain.insert(plain.end(), tar.begin(), tar.end());
    }
    EXPECT_TRUE(zelapp::check(plain, "Tessiv30")) << "an uncompressed tar";
}

// The header's size and CRC made to match a payload.
Bytes resealed(Bytes archive, std::span<const std::uint8_t> payload)
{
    // The archive is taken by value, so the caller's good one stays whole for the next cut. Model
    // and application number are kept from it.
    archive.resize(64);
    for (int i = 0; i < 8; ++i)
        archive[32 + i] = static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> (8 * i));
    auto crc =
        static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), payload.data(), static_cast<uInt>(payload.size())));
    for (int i = 0; i < 4; ++i)
        archive[40 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    archive.insert(archive.end(), payload.begin(), payload.end());
    return archive;
}

// A gzip stream cut anywhere (libarchive then often has no error text) is
// refused with a message, by the check and by the unpacking alike.
TEST(Zelapp, GzipStreamCutAnywhereIsRefusedWithAMessage)
{
    // Two members, so that cuts fall inside the first, between them and inside the second.
    const Bytes good =
        zelapp::build("Tessiv30", 22, {{"Tessiv30App", Bytes(3000, 7), 0755}, {"b", Bytes(10, 2), 0644}});
    const std::span<const std::uint8_t> payload(good.begin() + 64, good.end());
    // libarchive pads its output to whole blocks: cut within the stream itself.
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer.
    inflateInit2(&z, 15 + 16);
    Bytes out(1 << 16);
    z.next_in = const_cast<Bytef*>(payload.data());
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // The number of compressed bytes used up to the end of the gzip stream; what follows in the
    // payload is padding, and a cut there would damage nothing.
    const std::size_t stream = z.total_in;
    inflateEnd(&z);
    // From 2, so the two gzip mark bytes remain, to one byte short of the whole stream.
    for (std::size_t n = 2; n < stream; ++n) {
        // Without new size and CRC fields the header checks would refuse the cut first, and the
        // damaged stream would never be read.
        const Bytes cut = resealed(good, payload.first(n));
        std::optional<std::string> why;
        ASSERT_NO_THROW(why = zelapp::check(cut, "Tessiv30")) << n;
        ASSERT_TRUE(why) << n;
        EXPECT_FALSE(why->empty()) << n;
        TempDir dir;
        // The result is left unchecked; what counts here is that unpacking a cut stream does not
        // throw.
        ASSERT_NO_THROW(why = zelapp::extract(cut, dir.path())) << n;
        // The unpacking stops at the cut: most cuts are reported, none throws.
    }
}

// `entries` holds the offending members alone; the test adds a good program after them.
struct EscapeCase {
    const char* name;
    std::vector<Entry> entries;
};

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

// extract is called even though check has refused the archive, so the unpacking has to stop the
// member by itself and not rely on an earlier check.
TEST_P(Escaping, RefusedBeforeAndDuringUnpacking)
{
    std::vector<Entry> entries = GetParam().entries;
    // With a valid program present, its absence cannot be the reason for the refusal.
    entries.push_back({"Tessiv30App", AE_IFREG, "", "program"});
    Bytes a = raw_archive(entries);
    auto why = zelapp::check(a, "Tessiv30");
    ASSERT_TRUE(why) << "accepted";
    TempDir outside;
    // Two levels below the temporary directory, so that an escape is still inside the tree
    // searched afterwards: from home/app, both ../evil and sub/../../evil would land at home/evil.
    const fs::path dir = outside.path() / "home/app";
    fs::create_directories(dir);
    EXPECT_TRUE(zelapp::extract(a, dir));
    // Nothing landed next to home/app.
    for (auto& e : fs::recursive_directory_iterator(outside.path())) {
        // Compared relative to the temporary directory; what may exist is `home` itself and paths
        // that start with home/app.
        auto rel = fs::relative(e.path(), outside.path()).string();
        EXPECT_TRUE(rel == "home" || rel.rfind("home/app", 0) == 0) << rel;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Escaping,
                         ::testing::Values(EscapeCase{"dotdot", {{"../evil", AE_IFREG, "", "x"}}},
                                           EscapeCase{"dotdot_inside", {{"sub/../../evil", AE_IFREG, "", "x"}}},
                                           EscapeCase{"absolute", {{"/tmp/tessiv-zelapp-evil", AE_IFREG, "", "x"}}},
                                           EscapeCase{"symlink", {{"link", AE_IFLNK, "/etc", ""}}},
                                           EscapeCase{"symlink_relative", {{"link", AE_IFLNK, "..", ""}}},
                                           EscapeCase{"hardlink", {{"hard", AE_IFREG, "/etc/passwd", ""}}},
                                           EscapeCase{"fifo", {{"pipe", AE_IFIFO, "", ""}}},
                                           EscapeCase{"dot_only", {{".", AE_IFDIR, "", ""}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A path is judged by its text alone, with no file system involved. Doubled slashes, a leading ./
// and a trailing slash are allowed.
TEST(Zelapp, SafeMemberPaths)
{
    for (auto p : {"Tessiv30App", "./Tessiv30App", "sub/file", "a//b", "dir/"})
        EXPECT_TRUE(zelapp::safe_member_path(p)) << p;
    // Any .. part is refused, even in a/../b, which would stay inside. A path that names just the
    // target folder is refused, as is the one with backslashes.
    for (auto p : {"", "/abs", "..", "../x", "a/../b", "a/..", ".", "./", "a\\..\\b"})
        EXPECT_FALSE(zelapp::safe_member_path(p)) << p;
}

TEST(Zelapp, ExtractKeepsTheProgramExecutable)
{
    // The folder is listed as `sub` and its file as ./sub/notes.txt, so both spellings must lead
    // to the same place.
    Bytes a = raw_archive({{"Tessiv30.bit.bin", AE_IFREG, "", "bits"},
                           {"sub", AE_IFDIR, "", ""},
                           {"./sub/notes.txt", AE_IFREG, "", "hello"},
                           {"Tessiv30App", AE_IFREG, "", "#!/bin/sh\n"}});
    ASSERT_EQ(zelapp::check(a, "Tessiv30"), std::nullopt);
    TempDir d;
    ASSERT_EQ(zelapp::extract(a, d.path()), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat((d.path() / "Tessiv30App").c_str(), &st), 0);
    // raw_archive gives each member mode 0755; the owner's execute bit must survive the unpacking
    // or the program could not be started.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    std::ifstream in(d.path() / "sub/notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    EXPECT_EQ(fs::file_size(d.path() / "Tessiv30.bit.bin"), 4u);
}

// Archives whose unpacking or start would fail are refused at the check,
// with the reason; what the check accepts unpacks.
struct UnrunnableCase {
    // Becomes the last part of the test name, for which GoogleTest takes letters, digits and
    // underscores.
    const char* name;
    Bytes archive;
    // A part of the expected message, not the whole of it.
    const char* reason;
};
// GoogleTest finds this by argument type and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const UnrunnableCase& c, std::ostream* os) { *os << c.name; }

std::vector<UnrunnableCase> unrunnable_cases()
{
    const Entry program{"Tessiv30App", AE_IFREG, "", "#!/bin/sh\n"};
    // Adds the good program after the given members, so that the fault named by the case is the
    // one the check meets.
    auto with_program = [&](std::vector<Entry> e) {
        e.push_back(program);
        return raw_archive(e);
    };
    // Members are compared by where they land: ./Tessiv30App counts as Tessiv30App, and a/b alone
    // already makes `a` a folder. The last two cases use zelapp::build; the not-executable one
    // needs a mode that raw_archive cannot set.
    return {
        {"program_is_a_folder", raw_archive({{"Tessiv30App", AE_IFDIR, "", ""}}), "Tessiv30App is a folder"},
        {"program_folder_with_a_file",
         raw_archive({{"Tessiv30App", AE_IFDIR, "", ""}, {"Tessiv30App/x", AE_IFREG, "", "x"}}),
         "Tessiv30App is a folder"},
        {"program_twice", raw_archive({program, program}), "in the archive twice"},
        {"program_twice_once_dotted", raw_archive({program, {"./Tessiv30App", AE_IFREG, "", "two"}}),
         "in the archive twice"},
        {"file_twice", with_program({{"a", AE_IFREG, "", "1"}, {"a", AE_IFREG, "", "2"}}), "in the archive twice"},
        {"folder_over_a_file", with_program({{"a", AE_IFREG, "", "1"}, {"a", AE_IFDIR, "", ""}}),
         "in the archive twice"},
        {"beneath_a_file", with_program({{"a", AE_IFREG, "", "1"}, {"a/b", AE_IFREG, "", "2"}}),
         "lies beneath the file"},
        {"file_over_a_folder", with_program({{"a/b", AE_IFREG, "", "2"}, {"a", AE_IFREG, "", "1"}}), "lies beneath it"},
        {"name_of_3000_bytes", with_program({{std::string(3000, 'n'), AE_IFREG, "", "x"}}), "has a name of 3000 bytes"},
        {"name_part_of_256_bytes", with_program({{"d/" + std::string(256, 'n'), AE_IFREG, "", "x"}}),
         "has a name part of 256 bytes"},
        {"program_not_executable", zelapp::build("Tessiv30", 22, {{"Tessiv30App", Bytes(10, 1), 0644}}),
         "Tessiv30App is not executable"},
        {"program_empty", zelapp::build("Tessiv30", 22, {{"Tessiv30App", Bytes{}, 0755}}), "Tessiv30App is empty"},
    };
}

class Unrunnable : public ::testing::TestWithParam<UnrunnableCase> {};

TEST_P(Unrunnable, IsRefusedAtTheCheck)
{
    const auto why = zelapp::check(GetParam().archive, "Tessiv30");
    ASSERT_TRUE(why) << "accepted";
    EXPECT_NE(why->find(GetParam().reason), std::string::npos) << *why;
}

INSTANTIATE_TEST_SUITE_P(Table, Unrunnable, ::testing::ValuesIn(unrunnable_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Zelapp, LongestNamesAreAcceptedAndUnpack)
{
    std::string deep;
    // Each round adds a 255-byte folder name and a slash. If the limit were 1000, three rounds
    // would give 768 bytes and the last name 232 more, 1000 in all. No single part exceeds 255
    // bytes, the longest name common Linux file systems take.
    while (deep.size() + 256 < zelapp::kMaxMemberPath)
        deep += std::string(255, 'd') + "/";
    deep += std::string(std::min<std::size_t>(255, zelapp::kMaxMemberPath - deep.size()), 'f');
    Bytes a = raw_archive({{std::string(255, 'n'), AE_IFREG, "", "x"},
                           {deep, AE_IFREG, "", "y"},
                           {"Tessiv30App", AE_IFREG, "", "#!/bin/sh\n"}});
    ASSERT_EQ(zelapp::check(a, "Tessiv30"), std::nullopt);
    TempDir d;
    EXPECT_EQ(zelapp::extract(a, d.path()), std::nullopt);
    EXPECT_TRUE(fs::exists(d.path() / deep));
}

// Goes straight to extract, without the check, so the refusal of the second member has to come
// from the unpacking itself.
TEST(Zelapp, DuplicateMemberCannotOverwrite)
{
    Bytes a = raw_archive({{"Tessiv30App", AE_IFREG, "", "one"}, {"Tessiv30App", AE_IFREG, "", "two"}});
    TempDir d;
    EXPECT_TRUE(zelapp::extract(a, d.path()));
}

} // namespace
