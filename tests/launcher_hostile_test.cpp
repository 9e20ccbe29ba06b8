// Bad input to the emulated instrument's launcher, as a process: broken
// frames, refused commands, damaged and hostile archives. Each is refused
// (a failure reply where a frame is whole), leaves the state directory as it
// was, and the launcher goes on serving.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include <zlib.h>

#include "common/checksum/crc32.hpp"
#include "host/testkit/launcher_fixture.hpp"
#include "linklib/linklib.hpp"
#include "zellib/tessiv_interface.hpp"

namespace {

using namespace e2e;

// Derives from the normal client so a test can mix its calls, such as features() and
// uploadApplication(), with _command() carrying an arbitrary code and payload on the same
// connection.
class RawClient : public TessivInterface {
public:
    using TessivInterface::TessivInterface;
    using TessivTransport::_command;
};

// What a state directory holds: every entry's type and size, and the
// content of files small enough to compare (the disk image by its time
// stamp).
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    // Keyed by path relative to the root, so two snapshots compare equal whatever order the
    // iterator returned entries in. An added, removed or renamed entry changes the key set and a
    // changed one changes its signature string.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        std::ostringstream sig;
        // symlink_status() does not follow links, so a link that got unpacked is recorded as a
        // link and not as the file or directory it points to.
        const auto st = e.symlink_status();
        sig << static_cast<int>(st.type());
        if (fs::is_regular_file(st)) {
            const auto size = fs::file_size(e.path());
            sig << ' ' << size << ' ';
            if (size <= (4u << 20)) {
                const Bytes b = read_file(e.path());
                // The CRC sits beside the size, so a rewrite that keeps the length still shows. An
                // empty file gives 0, since zlib returns the starting value when there is no
                // input.
                sig << crc32(0, b.data(), static_cast<uInt>(b.size()));
            } else {
                sig << fs::last_write_time(e.path()).time_since_epoch().count();
            }
        }
        out[rel] = sig.str();
    }
    return out;
}

// ---- archives built by hand, so that they can hold anything -------------------

struct Member {
    Member(std::string n, char t = '0', std::string d = {}, std::string l = {}, std::uint64_t declared = ~0ull)
        : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)), declared_size(declared)
    {}
    std::string name;
    char type; // '0' file, '1' hard link, '2' symlink, '3' char device, '5' directory, '6' fifo
    std::string data;
    std::string link;
    std::uint64_t declared_size; // what the header says, if not the data's size
};

// A tar number: width - 1 octal digits and a NUL. A value too wide for its
// field would silently become another value, so it is a fault of the test.
void octal(char* field, std::size_t width, std::uint64_t v)
{
    char digits[24];
    const int n =
        std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
    if (n < 0 || static_cast<std::size_t>(n) >= width)
        throw std::logic_error("tar field too narrow");
    std::memcpy(field, digits, static_cast<std::size_t>(n) + 1);
}

Bytes tar(const std::vector<Member>& members)
{
    Bytes out;
    for (const auto& m : members) {
        if (m.name.size() > 99) {
            // A longer name goes before its member as a GNU long-name entry.
            Member longname{"././@LongLink", 'L', m.name + std::string(1, '\0')};
            const Bytes head = tar({longname});
            out.insert(out.end(), head.begin(), head.end() - 1024);
        }
        char h[512] = {};
        std::snprintf(h, 100, "%s", m.name.c_str());
        octal(h + 100, 8, m.type == '5' ? 0755 : 0755);
        octal(h + 108, 8, 0);
        octal(h + 116, 8, 0);
        octal(h + 124, 12, m.declared_size != ~0ull ? m.declared_size : m.data.size());
        octal(h + 136, 12, 0);
        h[156] = m.type;
        std::snprintf(h + 157, 100, "%s", m.link.c_str());
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h)
            sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        out.insert(out.end(), h, h + 512);
        out.insert(out.end(), m.data.begin(), m.data.end());
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    out.resize(out.size() + 1024, 0);
    return out;
}

Bytes gzip(const Bytes& in)
{
    // The zeroed struct leaves zalloc, zfree and opaque null, which tells zlib to use its default
    // allocator.
    z_stream z{};
    // 15 is the largest window and the added 16 makes zlib write a gzip header and trailer instead
    // of its own wrapper.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The whole input is compressed by one deflate(Z_FINISH) call, which needs room for the worst
    // case up front; deflateBound() supplies that for the settings just made. The vector is cut to
    // total_out afterwards, before deflateEnd() releases the stream.
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The 64-byte archive header around a payload.
Bytes zelapp_of(const Bytes& payload, const std::string& model = "Tessiv30", bool break_crc = false,
                bool break_magic = false)
{
    Bytes h;
    const char magic[8] = {'Z', 'E', 'L', 'A', 'P', 'P', 0, 0};
    h.insert(h.end(), magic, magic + 8);
    if (break_magic)
        h[0] = 'X';
    wire::put_u32(h, 1);
    wire::put_u32(h, 64);
    for (std::size_t i = 0; i < 16; ++i)
        h.push_back(i < model.size() ? static_cast<std::uint8_t>(model[i]) : 0);
    wire::put_u64(h, payload.size());
    wire::put_u32(h, checksum::crc32(payload) ^ (break_crc ? 1u : 0u));
    wire::put_u32(h, 22);
    h.resize(64, 0);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

Bytes from_hex(std::string_view hex)
{
    // Two digits make one byte. The i + 1 bound drops an odd last digit, and std::stoi throws if a
    // pair does not start with a hex digit.
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// 77 bytes: a good header whose payload is the first 13 bytes of a gzip stream.
constexpr std::string_view kGzipCutShort =
    "5a454c41505000000100000040000000546573736976333000000000000000000d00000000000000dcb49476000000000000000000"
    "00000000000000000000001f8b08005365252802edd30028";

// A valid program member, put into the cases whose flaw lies elsewhere so that they are not
// refused for having no Tessiv30App.
const Member kProgram{"Tessiv30App", '0', "#!/bin/sh\nexit 0\n"};

// The reason is matched as a substring of the launcher's log, which shows that the archive was
// refused for the intended flaw and not by an earlier check. Rewording a log message in the
// launcher means changing it here too.
struct ArchiveCase {
    const char* name;
    Bytes archive;
    const char* reason; // what the launcher logs
};

// gtest prints a parameter type it does not know as raw object bytes; with this overload it shows
// the case name.
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

std::vector<ArchiveCase> archive_cases()
{
    auto with_program = [](std::vector<Member> m) {
        m.insert(m.begin(), kProgram);
        return zelapp_of(gzip(tar(m)));
    };
    std::vector<Member> many(65, Member{"", '0', "x"});
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].name = "m" + std::to_string(i);
    return {
        {"absolute_path", with_program({{"/tmp/tessiv-hostile-absolute", '0', "x"}}), "would land outside home/app"},
        {"dotdot", with_program({{"../../escaped", '0', "x"}}), "would land outside home/app"},
        {"dotdot_inside", with_program({{"sub/../../../escaped", '0', "x"}}), "would land outside home/app"},
        {"symlink_out", with_program({{"link", '2', "", "/etc"}}), "is a link"},
        {"hardlink", with_program({{"hard", '1', "", "/etc/passwd"}}), "is a link"},
        {"fifo", with_program({{"pipe", '6', ""}}), "is not a plain file"},
        {"char_device", with_program({{"null", '3', ""}}), "is not a plain file"},
        {"too_many_members", with_program(many), "more than 64 members"},
        {"unpacks_past_limit", with_program({{"huge", '0', "", "", 600ull << 20}}), "more than 512 MiB"},
        {"no_program", zelapp_of(gzip(tar({{"other", '0', "x"}}))), "holds no Tessiv30App"},
        // Accepted once, failing only when run.
        {"program_is_a_folder", zelapp_of(gzip(tar({{"Tessiv30App", '5'}}))), "Tessiv30App is a folder"},
        {"program_twice", zelapp_of(gzip(tar({kProgram, kProgram}))), "in the archive twice"},
        {"name_of_3000_bytes", with_program({{std::string(3000, 'n'), '0', "x"}}), "has a name of 3000 bytes"},
        {"other_model", zelapp_of(gzip(tar({kProgram})), "Tessiv20"), "archive is for model Tessiv20"},
        {"payload_crc", zelapp_of(gzip(tar({kProgram})), "Tessiv30", true), "CRC does not match"},
        {"bad_magic", zelapp_of(gzip(tar({kProgram})), "Tessiv30", false, true), "bad header"},
        {"not_gzip", zelapp_of(tar({kProgram})), "not a gzip-compressed tar"},
        {"shorter_than_header", Bytes(40, 7), "bad header"},
        // A gzip stream cut short: libarchive gives no error text for it.
        {"gzip_cut_short", from_hex(kGzipCutShort), "not a gzip-compressed tar"},
    };
}

// Members are initialised in declaration order, and the code relies on it: the launcher needs the
// state directory, and the snapshot is taken after the launcher was constructed, so files it made
// by then count as the starting point. Destruction runs the other way, launcher before directory.
class Hostile : public ::testing::Test {
protected:
    StateDir state;
    Launcher launcher{state, free_address()};
    std::map<std::string, std::string> before = snapshot(state.instrument());

    RawClient raw() { return RawClient(linklib::connect(launcher.address_text())); }

    // Nothing changed and the launcher still answers a new connection.
    void expect_unharmed()
    {
        EXPECT_FALSE(launcher.exited()) << "the launcher ended";
        // A single failed attempt does not count: a refused or dropped connection throws, is taken
        // as "not yet" and is tried again until the deadline. Application 0 means that the
        // launcher itself replied and no device program is running.
        EXPECT_TRUE(eventually([&] {
            try {
                return raw().features().application == 0;
            } catch (const std::exception&) {
                return false;
            }
        })) << "the launcher no longer answers";
        EXPECT_EQ(snapshot(state.instrument()), before) << "the state directory changed";
    }

    std::string log() const
    {
        // The log has to lie outside state.instrument(). Each refusal adds to it, and
        // expect_unharmed() would otherwise report the longer file as a change.
        const Bytes b = read_file(state.log());
        return std::string(b.begin(), b.end());
    }
};

// ---- broken frames on a raw connection -------------------------------------------

struct StreamCase {
    const char* name;
    Bytes bytes;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

Bytes noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// Each parameter gets its own Hostile fixture, so one stream's effect on the launcher cannot reach
// the next case.
class BrokenStream : public Hostile, public ::testing::WithParamInterface<StreamCase> {};

// Sends the bytes, half-closes, and collects whatever the launcher answers
// until it closes or a second passes.
Bytes send_raw(std::uint32_t address, const Bytes& bytes)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wire::kControlPort);
    to.sin_addr.s_addr = htonl(address);
    Bytes answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::uint8_t buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 1000) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.insert(answer.end(), buf, buf + n);
        }
    }
    ::close(fd);
    return answer;
}

TEST_P(BrokenStream, IsIgnoredAndChangesNothing)
{
    const Bytes answer = send_raw(launcher.address(), GetParam().bytes);
    // Whatever was answered is whole frames of failure or harmless replies;
    // never a crash.
    wire::FrameParser parser(false);
    parser.append(answer.data(), answer.size());
    while (auto f = parser.next())
        EXPECT_NE(f->code, 0xFF) << "a restart was accepted";
    expect_unharmed();
}

Bytes frame(std::uint8_t code, const Bytes& payload) { return wire::encode_frame(code, 1, payload); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenStream,
    ::testing::Values(StreamCase{"one_byte", {0xC0}}, StreamCase{"three_bytes", {0xC0, 1, 0}},
                      StreamCase{"header_without_trailer", {0xC0, 1, 0, 0}},
                      StreamCase{"wrong_trailer", {0xC0, 1, 0, 0, 0x55}},
                      StreamCase{"length_past_end", {0x61, 1, 0x00, 0x08, 1, 2, 3}},
                      StreamCase{"extended_oversize", {0x61, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xAA}},
                      StreamCase{"extended_short", {0x61, 1, 0xFF, 0xFF, 10, 0, 0, 0, 1, 2}},
                      StreamCase{"chunk_and_cut", cat({frame(0x60, {0, 16, 0, 0, 0, 0, 0, 0}),
                                                       Bytes{0x61, 2, 0x00, 0x08}, Bytes(100, 1)})},
                      StreamCase{"noise", noise(64 << 10, 1)}, StreamCase{"noise_of_trailers", Bytes(4096, 0xAA)},
                      StreamCase{"selector_then_cut_write", cat({frame(0x64, {5}), Bytes{0x67, 2, 10, 0, 'x', 'y'}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hostile, ManyConnectionsAtOnceWithGarbage)
{
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { send_raw(launcher.address(), noise(8192, 100 + i)); });
    for (auto& t : threads)
        t.join();
    expect_unharmed();
}

// ---- whole frames the launcher refuses with 0x7F ---------------------------------

struct Step {
    std::uint8_t code;
    Bytes payload;
};

// The accepted steps bring the connection to the state in which exactly one rule refuses the last
// step. Without them a missing transfer or selector would be the reason instead.
struct RefusedCase {
    const char* name;
    std::vector<Step> accepted; // sent first, each answered
    Step refused;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public Hostile, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, WithAFailureReplyAndChangesNothing)
{
    auto r = raw();
    for (const auto& s : GetParam().accepted)
        ASSERT_NO_THROW(r._command(s.code, s.payload)) << int(s.code);
    try {
        r._command(GetParam().refused.code, GetParam().refused.payload);
        ADD_FAILURE() << "accepted";
    } catch (const CmdInvalidResponse& e) {
        EXPECT_EQ(e.replyCode(), wire::kCommandFailed);
    }
    EXPECT_FALSE(r.broken()) << "the connection goes on";
    EXPECT_EQ(r.features().application, 0u);
    expect_unharmed();
}

Bytes words(std::initializer_list<std::uint32_t> ws)
{
    Bytes out;
    for (auto w : ws)
        wire::put_u32(out, w);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"transfer_start_short", {}, {0x60, {1, 2, 3}}},
        RefusedCase{"oversized_archive", {}, {0x60, words({(256u << 20) + 1, 0})}},
        RefusedCase{"chunk_without_transfer", {}, {0x61, Bytes(16, 1)}},
        RefusedCase{"chunk_over_2048", {{0x60, words({4096, 0})}}, {0x61, Bytes(2049, 1)}},
        RefusedCase{"chunk_past_declared_size", {{0x60, words({10, 0})}}, {0x61, Bytes(11, 1)}},
        RefusedCase{"upload_end_without_transfer", {}, {0x63, {}}},
        RefusedCase{"upload_end_short", {{0x60, words({10, 0})}, {0x61, Bytes(5, 1)}}, {0x63, {}}},
        RefusedCase{"upload_end_wrong_crc", {{0x60, words({4, 0x12345678})}, {0x61, Bytes(4, 1)}}, {0x63, {}}},
        RefusedCase{"run_without_archive", {}, {0x66, {}}},
        RefusedCase{"program_incomplete_image", {{0x60, words({10, 0})}}, {0x64, {0}}},
        RefusedCase{"program_without_target", {}, {0x65, {1}}},
        RefusedCase{"friendly_name_without_selector", {}, {0x67, {'x', 0}}},
        RefusedCase{"friendly_name_without_nul", {{0x64, {5}}}, {0x67, {'x', 'y'}}},
        RefusedCase{"friendly_name_too_long", {{0x64, {5}}}, {0x67, Bytes(300, 'n')}},
        RefusedCase{"friendly_name_inner_nul", {{0x64, {5}}}, {0x67, {'a', 0, 'b', 0}}},
        RefusedCase{"host_name_under_wrong_selector", {{0x64, {5}}}, {0x7A, {'h', 0}}},
        RefusedCase{"host_name_too_long", {{0x64, {2}}}, {0x7A, Bytes(80, 'h')}},
        RefusedCase{"network_short", {{0x64, {2}}}, {0x7C, Bytes(15, 0)}},
        RefusedCase{"selector_unknown", {}, {0x64, {9}}}, RefusedCase{"clock_short", {}, {0x0F, {1, 2, 3}}},
        RefusedCase{"features_with_payload", {}, {0xC0, {1}}}, RefusedCase{"exit_without_application", {}, {0xFE, {}}},
        RefusedCase{"unknown_code", {}, {0x99, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- damaged and hostile archives -----------------------------------------------

class BadArchive : public Hostile, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(BadArchive, IsRefusedAndNothingIsUnpacked)
{
    auto r = raw();
    try {
        r.uploadApplication(GetParam().archive);
        ADD_FAILURE() << "accepted";
    } catch (const CmdInvalidResponse& e) {
        EXPECT_EQ(e.command(), 0x63) << "the transfer itself is fine; the end of the upload is refused";
        // The refusal has no text: the PC's message names the likely reasons.
        EXPECT_NE(std::string(e.what()).find("rejected command 0x63: the instrument refused the device program "
                                             "archive (damaged on the way, made for another model, or not a program"),
                  std::string::npos)
            << e.what();
    }
    try {
        r.runApplication();
        ADD_FAILURE() << "ran";
    } catch (const CmdInvalidResponse& e) {
        EXPECT_NE(std::string(e.what()).find("could not start the device program (no archive uploaded"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_NE(log().find(GetParam().reason), std::string::npos) << log();
    EXPECT_FALSE(fs::exists("/tmp/tessiv-hostile-absolute"));
    expect_unharmed();
}

INSTANTIATE_TEST_SUITE_P(Table, BadArchive, ::testing::ValuesIn(archive_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A host connected while another one sends the damaged upload stays served.
TEST_F(Hostile, DamagedUploadLeavesOtherHostsConnected)
{
    auto other = raw();
    ASSERT_EQ(other.features().application, 0u);
    auto r = raw();
    EXPECT_THROW(r.uploadApplication(from_hex(kGzipCutShort)), CmdInvalidResponse);
    EXPECT_FALSE(r.broken());
    EXPECT_EQ(other.features().application, 0u);
    EXPECT_FALSE(other.broken());
    expect_unharmed();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros. Clang is asked through __has_feature in a nested
// #if, because a compiler without it could not parse the call on the same line.
#define TESSIV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TESSIV_SANITIZED 1
#endif
#endif

// Whatever a command throws (here: no memory for the upload buffer of a
// launcher whose heap is capped) is refused on its own; the launcher and the
// other hosts go on.
TEST(HostileMemory, ACommandThatThrowsIsRefusedAndTheLauncherServesOn)
{
#ifdef TESSIV_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a heap limit";
#else
    StateDir state;
    // Starts its own launcher instead of using the fixture, because the 96 MiB heap limit must be
    // in place from the start.
    Launcher launcher(state, free_address(), {}, rlim_t{96} << 20);
    auto connect = [&] { return RawClient(linklib::connect(launcher.address_text())); };
    auto other = connect();
    ASSERT_EQ(other.features().application, 0u);
    auto r = connect();
    try {
        // Exactly 256 MiB passes the size check, one byte below the oversized_archive case, so the
        // failure comes from allocating the buffer and not from the limit.
        r._command(0x60, words({256u << 20, 0})); // the largest upload the launcher takes
        ADD_FAILURE() << "a 256 MiB buffer fitted under a 96 MiB heap";
    } catch (const CmdInvalidResponse& e) {
        EXPECT_EQ(e.replyCode(), wire::kCommandFailed);
    }
    EXPECT_FALSE(r.broken());
    EXPECT_EQ(r.features().application, 0u);
    EXPECT_EQ(other.features().application, 0u);
    EXPECT_FALSE(launcher.exited());
    const Bytes b = read_file(state.log());
    // The log line shows that the command itself failed inside the launcher.
    EXPECT_NE(std::string(b.begin(), b.end()).find("command 0x60 failed"), std::string::npos);
#endif
}

// After every kind of refusal, a good archive still runs.
TEST_F(Hostile, GoodArchiveRunsAfterRefusals)
{
    auto r = raw();
    for (const auto& c : archive_cases())
        EXPECT_THROW(r.uploadApplication(c.archive), CmdInvalidResponse) << c.name;
    EXPECT_THROW(r._command(0x60, words({(256u << 20) + 1, 0})), CmdInvalidResponse);
    send_raw(launcher.address(), noise(4096, 7));
    std::vector<Member> members{{"Tessiv30.bit.bin", '0', "bits"}};
    const Bytes program = read_file(TESSIV_FAKE_APP);
    members.push_back({"Tessiv30App", '0', std::string(program.begin(), program.end())});
    r.uploadApplication(zelapp_of(gzip(tar(members))));
    r.runApplication();
    EXPECT_EQ(r.features().application, 22u);
}

// A host that leaves in the middle of a frame to the running device program
// does not break the next host's connection to it.
TEST_F(Hostile, CutFrameToTheRunningProgramLeavesTheNextHostServed)
{
    // Opens a new connection on each try, so it tests whether a new host gets through to the
    // program. 22 is the program's answer, where the launcher would give 0.
    auto is_running = [&] {
        try {
            return raw().features().application == 22;
        } catch (const std::exception&) {
            return false;
        }
    };
    {
        auto r = raw();
        r.uploadApplication(read_file(TESSIV_ZELAPP));
        r.runApplication();
    } // the program keeps running for the next host
    ASSERT_TRUE(eventually(is_running, 30s));
    // The first cut ends inside the length field, the second promises 0x40 = 64 payload bytes and
    // sends 4. Each goes over its own connection, so the program sees its host leave three times.
    for (const Bytes& cut : {Bytes{0xC0, 9, 0x10}, Bytes{0x29, 9, 0x40, 0x00, 1, 2, 3, 4}, noise(3000, 5)})
        send_raw(launcher.address(), cut);
    EXPECT_TRUE(eventually(is_running, 30s)) << "the next host is not served";
    EXPECT_FALSE(launcher.exited());
}

} // namespace
