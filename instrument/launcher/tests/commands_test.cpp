// The launcher's commands without sockets: transfers, settings, identity.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <zlib.h>

#include "emulator/state.hpp"
#include "launcher/commands.hpp"
#include "launcher/zelapp.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using dockard::Action;
using dockard::LauncherCommands;

// Words go out low byte first, so u32s({0x1A2B}) is 2B 1A 00 00. Request payloads and the replies
// compared with them share this order.
Bytes u32s(std::initializer_list<std::uint32_t> ws)
{
    Bytes out;
    for (auto w : ws)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

// The inner call yields zlib's starting value, so empty data gives 0, the value
// EmptyImageHasCrcZero declares.
std::uint32_t crc(const Bytes& b)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

// A file that cannot be opened gives empty Bytes and no error, so callers assert the size before
// they index into the result.
Bytes read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory member is built before the constructor body runs, so its path exists when the
// default state is written into it.
class StateDir {
public:
    // The same two numbers as in the fixture's Identity, so the files on disk and the launcher's
    // identity agree.
    StateDir() { emu::create_state_defaults(emu::StateDir(root()), emu::StateDefaults{0x1A2B, 0x7F000009}); }
    const fs::path& root() const { return dir_.path(); }

private:
    tessiv::testkit::TempDir dir_;
};

class Commands : public ::testing::Test {
protected:
    StateDir state;
    // Must stay below `state`: members are initialised in declaration order, and state.root() is
    // needed here. GoogleTest builds a fresh fixture for each test, so no selector or transfer
    // carries over.
    LauncherCommands cmd{state.root(), dockard::Identity{0x1A2B, "Tessiv30", 0x7F000009}};

    dockard::Reply run(std::uint8_t code, const Bytes& payload = {}) { return cmd.handle(code, payload); }

    // 0x60 then 0x61 chunks of at most 2048 bytes.
    void transfer(const Bytes& data, std::uint32_t declared_crc)
    {
        // The payload is two words, size then CRC. A failed ASSERT in this helper leaves the
        // helper alone; the calling test is marked failed but runs on.
        ASSERT_TRUE(run(0x60, u32s({static_cast<std::uint32_t>(data.size()), declared_crc})).accepted);
        // 5000 bytes go as 2048, 2048 and 904. Empty data sends no chunk at all, just the 0x60.
        for (std::size_t at = 0; at < data.size(); at += 2048) {
            Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 2048)));
            ASSERT_TRUE(run(0x61, chunk).accepted);
        }
    }

    Bytes archive(std::vector<zelapp::Member> members = {}, std::string model = "Tessiv30")
    {
        // The program has mode 0755 because the archive check refuses one that is not executable.
        if (members.empty())
            members = {{"Tessiv30.bit.bin", Bytes(100, 'b'), 0644}, {"Tessiv30App", Bytes(5000, 'x'), 0755}};
        return zelapp::build(model, 22, members);
    }
};

TEST_F(Commands, FeaturesWithApplicationNumberZero)
{
    auto r = run(0xC0);
    ASSERT_TRUE(r.accepted);
    // The text starts at byte 20, so 21 bytes is the least that leaves one character for
    // text.back().
    ASSERT_GE(r.payload.size(), 21u);
    EXPECT_EQ(r.payload[0], 0);
    EXPECT_EQ(r.payload[4], 'b') << "byte 0 of the version word names a Tessiv30";
    std::string text(r.payload.begin() + 20, r.payload.end());
    EXPECT_NE(text.find(" : Tessiv30 Launcher V1.0"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\0');
    // The command takes no payload; a single byte is enough to have it refused.
    EXPECT_FALSE(run(0xC0, {1}).accepted);
}

TEST_F(Commands, IdentityQueries)
{
    EXPECT_EQ(run(0xE8).payload, u32s({0x1A2B}));
    auto name = run(0xE7);
    ASSERT_TRUE(name.accepted);
    EXPECT_EQ(name.payload.back(), 0);
    EXPECT_TRUE(run(0xEE).accepted);
    const Bytes mac = run(0xFB).payload;
    // The last three parts are the identity number 0x1A2B as six hex digits, 00 1a 2b.
    EXPECT_EQ(std::string(mac.begin(), mac.end()), "02:54:56:00:1a:2b");
    auto net = run(0xFC);
    ASSERT_EQ(net.payload.size(), 28u);
    EXPECT_EQ(Bytes(net.payload.begin() + 16, net.payload.end()), u32s({0x7F000009, 0xFF000000, 0x7FFFFFFF}));
}

TEST_F(Commands, ExitIsRefusedRestartIsNot)
{
    EXPECT_FALSE(run(0xFE).accepted);
    auto r = run(0xFF);
    EXPECT_TRUE(r.accepted);
    // The restart is named in the reply, not carried out by handle(), so the same launcher can
    // still be asked the next command.
    EXPECT_EQ(r.action, Action::restart);
    EXPECT_FALSE(run(0x20).accepted) << "unknown command";
}

TEST_F(Commands, FriendlyNameWrittenToFlashPartition5)
{
    Bytes name{'b', 'e', 'n', 'c', 'h', 0};
    EXPECT_FALSE(run(0x67, name).accepted) << "no selector yet";
    ASSERT_TRUE(run(0x64, {5}).accepted);
    ASSERT_TRUE(run(0x67, name).accepted);
    // The write above used up the selector, so the very same name is refused the second time.
    EXPECT_FALSE(run(0x67, name).accepted) << "a selector allows one write";
    Bytes mtd5 = read_file(state.root() / "dev/mtd5");
    ASSERT_EQ(mtd5.size(), 256u) << "the partition keeps its size";
    EXPECT_EQ(Bytes(mtd5.begin(), mtd5.begin() + 6), name);
    EXPECT_EQ(mtd5[200], 0);
    // The query returns the name up to and including its NUL, six bytes, without the partition's
    // padding.
    auto r = run(0xE7);
    EXPECT_EQ(r.payload, name);
}

TEST_F(Commands, FriendlyNameLimits)
{
    // Selected anew before each write, so that a refusal below is due to the name and not to a
    // missing selector.
    run(0x64, {5});
    // 255 characters and the NUL make 256 bytes, exactly the size of the partition; one character
    // more no longer fits.
    Bytes longest(255, 'n');
    longest.push_back(0);
    EXPECT_TRUE(run(0x67, longest).accepted);
    run(0x64, {5});
    Bytes too_long(256, 'n');
    too_long.push_back(0);
    EXPECT_FALSE(run(0x67, too_long).accepted);
    run(0x64, {5});
    EXPECT_FALSE(run(0x67, Bytes{'x'}).accepted) << "no terminating NUL";
    // Still the 256 bytes of the longest name: neither refused write changed it.
    EXPECT_EQ(run(0xE7).payload.size(), 256u);
}

TEST_F(Commands, NetworkWrittenToBootBlock3)
{
    Bytes record = u32s({0, 0xC0A80102, 0xFFFFFF00, 0xC0A80101});
    EXPECT_FALSE(run(0x7C, record).accepted);
    // This write needs selector 2, where the friendly name needs 5.
    ASSERT_TRUE(run(0x64, {2}).accepted);
    auto r = run(0x7C, record);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 16), record);
    Bytes mtd1 = read_file(state.root() / "dev/mtd1");
    ASSERT_EQ(mtd1.size(), 65536u);
    // Boot blocks are 256 bytes, so block 3 starts at 3 * 256 = 768, and the record's 16 bytes end
    // at 784.
    EXPECT_EQ(Bytes(mtd1.begin() + 768, mtd1.begin() + 784), record);
    EXPECT_EQ(mtd1[1 * 256], '8') << "boot block 1 (temperature limit) untouched";
}

TEST_F(Commands, HostNameWrittenAndQueried)
{
    const Bytes initial = run(0xFA).payload;
    // The last byte is the terminating NUL, which the comparison leaves out.
    std::string before(initial.begin(), initial.end() - 1);
    EXPECT_EQ(before, "tessiv-001a2b") << "a default until one is set";
    run(0x64, {2});
    Bytes name{'l', 'a', 'b', '1', 0};
    auto r = run(0x7A, name);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.payload, name);
    EXPECT_EQ(run(0xFA).payload, name);
    run(0x64, {2});
    Bytes too_long(65, 'h');
    too_long.push_back(0);
    EXPECT_FALSE(run(0x7A, too_long).accepted);
}

TEST_F(Commands, GoodApplicationUploadIsAccepted)
{
    Bytes a = archive();
    transfer(a, crc(a));
    // Having every chunk is not enough: the application stays null until 0x63 has accepted the
    // transfer.
    EXPECT_EQ(cmd.application(), nullptr);
    ASSERT_TRUE(run(0x63).accepted);
    ASSERT_NE(cmd.application(), nullptr);
    EXPECT_EQ(*cmd.application(), a);
    auto r = run(0x66);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.action, Action::run_application);
}

TEST_F(Commands, WrongCrcIsRefused)
{
    Bytes a = archive();
    // Flipping one bit makes the declared CRC certain to differ. The chunks are still accepted;
    // the mismatch comes out at 0x63.
    transfer(a, crc(a) ^ 1);
    EXPECT_FALSE(run(0x63).accepted);
    EXPECT_EQ(cmd.application(), nullptr);
    EXPECT_FALSE(run(0x66).accepted) << "nothing to run";
}

TEST_F(Commands, ShortUploadIsRefused)
{
    Bytes a = archive();
    // One byte more is declared than will be sent. The CRC fits the bytes that are sent, so the
    // missing byte is the one thing wrong.
    ASSERT_TRUE(run(0x60, u32s({static_cast<std::uint32_t>(a.size() + 1), crc(a)})).accepted);
    for (std::size_t at = 0; at < a.size(); at += 2048)
        run(0x61, Bytes(a.begin() + static_cast<std::ptrdiff_t>(at),
                        a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), at + 2048))));
    EXPECT_FALSE(run(0x63).accepted);
}

TEST_F(Commands, ChunkPastDeclaredSizeOrTooLargeIsRefused)
{
    ASSERT_TRUE(run(0x60, u32s({10, 0})).accepted);
    EXPECT_FALSE(run(0x61, Bytes(11, 0)).accepted);
    // Five bytes would have fitted the declared ten, so this refusal shows that the oversized
    // chunk ended the transfer.
    EXPECT_FALSE(run(0x61, Bytes(5, 0)).accepted) << "the transfer was dropped";
    ASSERT_TRUE(run(0x60, u32s({4096, 0})).accepted);
    // Within the declared 4096 bytes, but one over the 2048 a chunk may hold.
    EXPECT_FALSE(run(0x61, Bytes(2049, 0)).accepted);
    EXPECT_FALSE(run(0x61).accepted);
}

TEST_F(Commands, ArchiveForAnotherModelIsRefused)
{
    // Size and CRC of the transfer are right; what differs is the model name inside the archive
    // header.
    Bytes a = archive({}, "Tessiv20");
    transfer(a, crc(a));
    EXPECT_FALSE(run(0x63).accepted);
}

TEST_F(Commands, ImageProgrammingStoresEachTarget)
{
    for (std::uint8_t target : {0, 1}) {
        // 4097 is two full chunks and one of a single byte. The fill, 0x30 or 0x31, tells the two
        // targets' files apart.
        Bytes image(4097, static_cast<std::uint8_t>(0x30 + target));
        transfer(image, crc(image));
        EXPECT_FALSE(run(0x65, {target}).accepted) << "0x64 comes first";
        // The image is sent again after each refusal, so the next step does not depend on what a
        // refused command leaves of the transfer.
        transfer(image, crc(image));
        ASSERT_TRUE(run(0x64, {target}).accepted);
        // 0x64 named one target and 0x65 names the other, 1 - target; the two must agree.
        EXPECT_FALSE(run(0x65, {static_cast<std::uint8_t>(1 - target)}).accepted) << "the same target";
        transfer(image, crc(image));
        ASSERT_TRUE(run(0x64, {target}).accepted);
        ASSERT_TRUE(run(0x65, {target}).accepted);
        EXPECT_EQ(read_file(cmd.image_file(target)), image);
    }
    auto r = run(0xFD);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.action, Action::restart);
}

// What the instrument booted: a programmed image shows in the features text
// after the restart, and after a power cycle (a new launcher on the state).
TEST_F(Commands, ProgrammedFirmwareIsReportedAfterTheRestart)
{
    // Drops the 20 bytes before the text and the NUL after it.
    auto features_text = [](LauncherCommands& c) {
        auto r = c.handle(0xC0, {});
        return std::string(r.payload.begin() + 20, r.payload.end() - 1);
    };
    EXPECT_EQ(cmd.installed_images(), "");
    Bytes image(5000, 0x5A);
    transfer(image, crc(image));
    ASSERT_TRUE(run(0x64, {0}).accepted);
    ASSERT_TRUE(run(0x65, {0}).accepted);
    EXPECT_EQ(features_text(cmd).find("firmware"), std::string::npos) << "not before the restart";
    // reset() plays the restart: the image is already stored, but is reported from here on.
    cmd.reset();
    // The CRC is padded to eight digits, so 0xAB12 would read 0000ab12.
    const std::string want = fmt::format(" (firmware 5000 bytes, CRC {:08x})", crc(image));
    EXPECT_EQ(cmd.installed_images(), want);
    const std::string text = features_text(cmd);
    EXPECT_NE(text.find(" : Tessiv30 Launcher V1.0" + want), std::string::npos) << text;

    // A second launcher that shares nothing with `cmd` but the state directory, so its report has
    // to come from the stored files.
    LauncherCommands again(state.root(), dockard::Identity{0x1A2B, "Tessiv30", 0x7F000009});
    EXPECT_EQ(again.installed_images(), want);
}

TEST_F(Commands, ImageWithWrongCrcIsNotProgrammed)
{
    Bytes image(3000, 7);
    transfer(image, crc(image) + 1);
    // For an image the bad CRC is already refused at 0x64, before any target file is written.
    EXPECT_FALSE(run(0x64, {0}).accepted);
    EXPECT_FALSE(run(0x65, {0}).accepted);
    EXPECT_FALSE(fs::exists(cmd.image_file(0)));
}

TEST_F(Commands, EmptyImageHasCrcZero)
{
    // Declares size 0 and sends no chunk; the CRC-32 of no bytes is 0.
    transfer({}, 0);
    ASSERT_TRUE(run(0x64, {0}).accepted);
    ASSERT_TRUE(run(0x65, {0}).accepted);
    // file_size throws on a missing file, so this also shows that the empty image was stored as a
    // file.
    EXPECT_EQ(fs::file_size(cmd.image_file(0)), 0u);
}

TEST_F(Commands, SetClockNeedsFourBytes)
{
    EXPECT_FALSE(run(0x0F, {1, 2, 3}).accepted);
    EXPECT_TRUE(run(0x0F, u32s({0x65000000})).accepted);
    EXPECT_TRUE(cmd.clock_offset().has_value());
}

} // namespace
