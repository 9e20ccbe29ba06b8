// The emulated instrument's launcher end to end: tessiv-emulator as a
// process, driven through the transport library and the command clients.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include <mqueue.h>

#include "common/checksum/crc32.hpp"
#include "emulator/state.hpp"
#include "host/testkit/launcher_fixture.hpp"
#include "launcher/zelapp.hpp"
#include "linklib/linklib.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "zellib/tessiv_interface.hpp"

namespace {

using namespace e2e;

// Raw commands, for what the clients never send (a wrong CRC).
class RawClient : public TessivInterface {
public:
    using TessivInterface::TessivInterface;
    using TessivTransport::_command;
};

Bytes fake_app_archive(const std::string& program = TESSIV_FAKE_APP)
{
    return zelapp::build(
        "Tessiv30", 22,
        {{"Tessiv30.bit.bin", Bytes{'b', 'i', 't', 's'}, 0644}, {"Tessiv30App", read_file(program), 0755}});
}

// The script takes the place of the device program, which lets a test choose how the program
// behaves when started, such as ending at once.
Bytes script_archive(const std::string& script)
{
    return zelapp::build("Tessiv30", 22, {{"Tessiv30App", Bytes(script.begin(), script.end()), 0755}});
}

// The launcher is optional so that a test can stop it and start another on the same state
// directory. It is declared after state and therefore destroyed first, while the directory still
// exists.
class LauncherTest : public ::testing::Test {
protected:
    StateDir state;
    std::optional<Launcher> launcher;

    void SetUp() override { launcher.emplace(state, free_address()); }

    // Every call opens a new connection. client().features() uses it for one statement and then
    // drops it, while a test that needs the same connection throughout keeps the returned object.
    TessivInterface client() { return TessivInterface(linklib::connect(launcher->address_text())); }
    RawClient raw() { return RawClient(linklib::connect(launcher->address_text())); }
    fs::path root() const { return state.instrument(); }

    // Waits until the instrument answers a features query again.
    bool answers_again(std::chrono::milliseconds deadline = 20s)
    {
        // While the instrument restarts, connecting or asking throws, which counts as "not yet".
        // Only application 0 ends the wait, so a device program that is still running does not
        // pass for a finished restart.
        return eventually(
            [&] {
                try {
                    return client().features().application == 0;
                } catch (const std::exception&) {
                    return false;
                }
            },
            deadline);
    }
};

// Sets the variable for one scope, so the search finds this test's launcher and later tests do not
// inherit its address. An instance must be declared before the search that uses it.
class SearchEnv {
public:
    explicit SearchEnv(const std::string& v) { ::setenv("TESSIV_SEARCH", v.c_str(), 1); }
    ~SearchEnv() { ::unsetenv("TESSIV_SEARCH"); }
};

TEST_F(LauncherTest, DiscoveryReportsIdentity)
{
    SearchEnv env(launcher->address_text());
    // The promise and the flag are declared before the search and so outlive it. If the assertion
    // below returns early, a late callback still has them to write to.
    std::promise<std::unique_ptr<TessivDevice>> found;
    std::once_flag once;
    TessivSearch search([] {});
    // The same device may be reported more than once, and a second set_value() would throw;
    // call_once lets only the first through. The clone outlasts the callback's reference.
    search.set_callback([&](const TessivDevice& d) { std::call_once(once, [&] { found.set_value(d.clone()); }); });
    search.start();
    // Taking the future after start() loses nothing: a value set earlier is kept in the promise's
    // shared state.
    auto f = found.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto device = f.get();
    // The callback is removed before the search is stopped, as it refers to local variables and
    // its job is done.
    search.set_callback({});
    search.stop();
    EXPECT_EQ(device->serial(), 0x1A2Bu);
    EXPECT_EQ(device->model(), "Tessiv30");
    EXPECT_EQ(device->friendlyName(), "Tessiv30 emulated");
    EXPECT_FALSE(device->applicationRunning());
    // Connects through the transport of the found device, so the search result must also be usable
    // for commands, and the serial read there must match the announced one.
    TessivInterface c(device->getTransport());
    EXPECT_EQ(c.serialNumber(), 0x1A2Bu);
}

TEST_F(LauncherTest, FeaturesWithApplicationZero)
{
    auto f = client().features();
    EXPECT_EQ(f.application, 0u);
    EXPECT_EQ(f.fpgaVersion & 0xFF, 'b');
    EXPECT_EQ(TessivInterface::modelName(f), "Tessiv30") << "the archive name is built from it";
    EXPECT_THROW(client().exitApplication(), CmdInvalidResponse) << "0xFE is refused";
}

TEST_F(LauncherTest, SettingsAreWrittenToFlash)
{
    auto c = client();
    c.writeFriendlyName("bench instrument");
    Bytes mtd5 = read_file(root() / "dev/mtd5");
    ASSERT_EQ(mtd5.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mtd5.data())), "bench instrument");
    EXPECT_EQ(c.friendlyName(), "bench instrument");
    EXPECT_EQ(std::string(discover(launcher->address())->friendly_name), "bench instrument");

    auto n = c.writeNetwork(false, 0xC0A80102, 0xFFFFFF00, 0xC0A80101);
    EXPECT_FALSE(n.dhcp);
    EXPECT_EQ(n.address, 0xC0A80102u);
    EXPECT_EQ(n.currentAddress, launcher->address());
    Bytes mtd1 = read_file(root() / "dev/mtd1");
    ASSERT_EQ(mtd1.size(), 65536u);
    Bytes block3(mtd1.begin() + 768, mtd1.begin() + 784);
    Bytes want;
    for (std::uint32_t w : {0u, 0xC0A80102u, 0xFFFFFF00u, 0xC0A80101u})
        wire::put_u32(want, w);
    EXPECT_EQ(block3, want);
    EXPECT_EQ(c.network().gateway, 0xC0A80101u);

    EXPECT_EQ(c.writeHostName("lab-one"), "lab-one");
    EXPECT_EQ(c.hostName(), "lab-one");
}

TEST_F(LauncherTest, UploadWithWrongCrcIsRefusedAndGoodOneAccepted)
{
    Bytes archive = fake_app_archive();
    // uploadApplication() works out the right CRC itself, so the start command and the chunks are
    // sent by hand here.
    auto r = raw();
    Bytes start;
    wire::put_u32(start, static_cast<std::uint32_t>(archive.size()));
    wire::put_u32(start, checksum::crc32(archive) ^ 0x1);
    r._command(0x60, start);
    // std::min shortens the last chunk to what is left: an archive of 5000 bytes goes out as 2048,
    // 2048 and 904. Every chunk must be accepted, as only the end command compares the CRC.
    for (std::size_t at = 0; at < archive.size(); at += 2048)
        r._command(0x61, Bytes(archive.begin() + static_cast<std::ptrdiff_t>(at),
                               archive.begin() + static_cast<std::ptrdiff_t>(std::min(archive.size(), at + 2048))));
    EXPECT_THROW(r._command(0x63, {}), CmdInvalidResponse);
    EXPECT_THROW(r.runApplication(), CmdInvalidResponse) << "nothing was accepted";

    // Same connection and same archive, now with the right CRC: the refused upload must leave
    // nothing that blocks a new one.
    EXPECT_NO_THROW(r.uploadApplication(archive));
}

TEST_F(LauncherTest, OversizeChunkIsRefused)
{
    auto r = raw();
    Bytes start;
    // 4096 bytes are announced so that a chunk of 2049 stays within the transfer and only the
    // limit per chunk can refuse it. The CRC of 0 is never compared, because no end command
    // follows.
    wire::put_u32(start, 4096);
    wire::put_u32(start, 0);
    r._command(0x60, start);
    EXPECT_THROW(r._command(0x61, Bytes(2049, 0)), CmdInvalidResponse);
}

TEST_F(LauncherTest, ArchiveWithEscapingMemberIsRefused)
{
    // The bad member stands before the program and the rest of the archive is in order, so the
    // whole archive must be refused for that one name.
    Bytes bad = zelapp::build("Tessiv30", 22,
                              {{"../../escaped", Bytes{'x'}, 0644}, {"Tessiv30App", read_file(TESSIV_FAKE_APP), 0755}});
    auto c = client();
    EXPECT_THROW(c.uploadApplication(bad), CmdInvalidResponse);
    EXPECT_THROW(c.runApplication(), CmdInvalidResponse);
    // Members are unpacked under home/app, from where ../../escaped leads to the instrument's
    // root. The directory below it is checked as well.
    EXPECT_FALSE(fs::exists(root() / "escaped"));
    EXPECT_FALSE(fs::exists(root() / "home/escaped"));
}

TEST_F(LauncherTest, FakeProgramRunsAnnouncesAndRestartsTheInstrument)
{
    auto c = client();
    c.uploadApplication(fake_app_archive());
    c.runApplication(); // the program's announcement answers it
    EXPECT_EQ(c.features().application, 22u) << "the control connection now reaches the program";
    EXPECT_EQ(read_file(root() / "home/app/Tessiv30.bit.bin"), (Bytes{'b', 'i', 't', 's'}));
    auto a = discover(launcher->address());
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->flags & wire::kAnswerApplicationRunning);
    EXPECT_EQ(a->application, 22u);

    // Data messages arrive on the data connection, one per callback.
    std::mutex m;
    std::vector<Bytes> messages;
    c.setDataCallback(
        [&](Bytes msg) {
            std::lock_guard lock(m);
            messages.push_back(std::move(msg));
        },
        false);
    // Built from a copy of c's transport, r shares its connection; no second host appears, and the
    // messages asked for through r reach c's callback.
    RawClient r{TessivTransport(c)};
    ASSERT_TRUE(eventually([&] {
        // Repeated on every try, because a command that arrives before the data connection is up
        // yields no message. The lock is taken only after the command returns, so the callback is
        // not held up meanwhile.
        r._command(0x01, {}); // the program sends one message per command once the host is connected
        std::lock_guard lock(m);
        return !messages.empty();
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(messages[0], (Bytes{0x01, 0x00, 0x00, 0xC3, 9, 0, 0, 0}));
    }

    // Restart: the program ends with status 10, the host connection drops and
    // the instrument answers again after its boot delay.
    EXPECT_THROW(c.resetInstrument(), std::runtime_error);
    EXPECT_TRUE(eventually([&] { return c.broken(); }));
    EXPECT_TRUE(answers_again());
    EXPECT_FALSE(discover(launcher->address())->flags & wire::kAnswerApplicationRunning);
    EXPECT_THROW(client().runApplication(), CmdInvalidResponse) << "the uploaded archive is gone after a restart";
}

TEST_F(LauncherTest, ProgramEndingWithoutRestartLeavesTheLauncher)
{
    auto c = client();
    c.uploadApplication(fake_app_archive());
    c.runApplication();
    RawClient r{TessivTransport(c)};
    // The program never answers 0x42, and the shorter timeout keeps the test from waiting out the
    // default one. It applies to the next command only.
    r.setNextCommandTimeout(2);
    EXPECT_THROW(r._command(0x42, {}), std::runtime_error); // the program ends with status 3, unanswered
    // Asks through c and not through a new client, as the point is that the old connection is
    // handed back to the launcher. Tries that fall in the changeover may throw and are repeated.
    EXPECT_TRUE(eventually([&] {
        try {
            return c.features().application == 0;
        } catch (const std::exception&) {
            return false;
        }
    })) << "the same connection is served by the launcher again";
    EXPECT_FALSE(c.broken());
    // No new upload is needed: a status other than 10 brings no restart, and the accepted archive
    // is kept until one.
    c.runApplication(); // the archive is still there: it runs again
    EXPECT_EQ(c.features().application, 22u);
}

TEST_F(LauncherTest, NextHostReachesTheRunningProgram)
{
    {
        auto c = client();
        c.uploadApplication(fake_app_archive());
        c.runApplication();
    } // the last handle closes the host connection; the program keeps running
    EXPECT_TRUE(eventually([&] {
        try {
            return client().features().application == 22;
        } catch (const std::exception&) {
            return false;
        }
    }));
}

TEST_F(LauncherTest, ProgramThatDiesBeforeAnnouncingFailsTheRun)
{
    auto c = client();
    // A successful run is answered by the program's announcement, which this script never sends.
    // The launcher must notice the exit and send the failure itself, or the host would wait for
    // its timeout.
    c.uploadApplication(script_archive("#!/bin/sh\nexit 7\n"));
    EXPECT_THROW(c.runApplication(), CmdInvalidResponse);
    EXPECT_EQ(c.features().application, 0u);
}

TEST_F(LauncherTest, RestartCommandRebootsTheLauncher)
{
    auto c = client();
    EXPECT_NO_THROW(c.resetInstrument());
    EXPECT_TRUE(eventually([&] { return c.broken(); }));
    EXPECT_TRUE(answers_again());
}

// Switching off differs from a restart in that the launcher process stays alive but answers
// nothing, and a file in the state directory marks the state until the next start.
TEST_F(LauncherTest, PoweredOffStaysOffUntilStartedAgain)
{
    auto c = client();
    c.uploadApplication(fake_app_archive());
    c.runApplication();
    RawClient r{TessivTransport(c)};
    EXPECT_THROW(r._command(0x7D, {}), std::runtime_error);
    EXPECT_TRUE(eventually([&] { return c.broken(); }));
    EXPECT_TRUE(fs::exists(root() / "powered_off"));
    // Well past the boot delay: still off.
    std::this_thread::sleep_for(1500ms);
    // Discovery and the control port are checked separately, since either could come back without
    // the other.
    EXPECT_FALSE(discover(launcher->address()));
    EXPECT_FALSE(control_accepts(launcher->address()));
    EXPECT_FALSE(launcher->exited()) << "off, not ended";

    // Copied first, because the address cannot be asked for once reset() has destroyed the
    // launcher. The new one takes the same address and state directory, as the same instrument
    // switched on again would.
    const auto address = launcher->address();
    launcher.reset();
    launcher.emplace(state, address);
    EXPECT_FALSE(fs::exists(root() / "powered_off")) << "starting again switches it on";
    EXPECT_EQ(client().features().application, 0u);
}

TEST(LauncherOptions, KnobsAreWrittenToTheConfiguration)
{
    StateDir state;
    // The option is passed without spaces and must appear in the file in the launcher's own "name
    // = value" form, next to the default serial, which the identity test reads as 0x1A2B.
    Launcher l(state, free_address(), {"die_temperature=60"});
    std::ifstream in(state.instrument() / "emulator.conf");
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("die_temperature = 60"), std::string::npos) << text;
    EXPECT_NE(text.find("serial = 001A2B"), std::string::npos) << text;
}

// ---- the real device program ---------------------------------------------------

TEST_F(LauncherTest, RealDeviceProgramAnnouncesItselfAndExitRestarts)
{
    const Bytes archive = read_file(TESSIV_ZELAPP);
    ASSERT_FALSE(archive.empty());
    auto c = client();
    c.uploadApplication(archive);
    c.runApplication(); // answered by Tessiv30App's start-up announcement
    EXPECT_TRUE(fs::exists(root() / "home/app/Tessiv30App"));
    EXPECT_TRUE(discover(launcher->address())->flags & wire::kAnswerApplicationRunning);

    // The exit command ends the program; the instrument restarts into its launcher.
    c.setNextCommandTimeout(20);
    EXPECT_THROW(c.exitApplication(), std::runtime_error) << "not answered over the network";
    EXPECT_TRUE(eventually([&] { return c.broken(); }));
    EXPECT_TRUE(answers_again(30s));
}

TEST_F(LauncherTest, PluginClientStartsTheRealDeviceProgram)
{
    const Bytes archive = read_file(TESSIV_ZELAPP);
    std::string asked;
    {
        StreamCask::Interface sc(linklib::connect(launcher->address_text()));
        sc.startDeviceProgram([&](const std::string& name) {
            asked = name;
            if (name != "Tessiv30_StreamCask.zelapp")
                throw ExceptionFormat("Requested non existent file");
            return archive;
        });
        EXPECT_EQ(sc.features().application, 22u);
        EXPECT_EQ(sc.serialNumber(), 0x1A2Bu) << "the device program reads the same serial";
        auto disk = sc.diskInfo();
        EXPECT_GT(disk.total_blocks, 0u);
        EXPECT_GT(disk.block_size, 0u);
        sc.setNextCommandTimeout(20);
    } // the destructor sends the exit command; the instrument restarts
    EXPECT_EQ(asked, "Tessiv30_StreamCask.zelapp");
    EXPECT_TRUE(answers_again(30s));
}

// A plain TCP host on the control port; its bytes raw both ways.
class RawHost {
public:
    explicit RawHost(std::uint32_t address)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(wire::kControlPort);
        to.sin_addr.s_addr = htonl(address);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawHost()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    bool send(const Bytes& b)
    {
        for (std::size_t at = 0; fd_ >= 0 && at < b.size();) {
            const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return fd_ >= 0;
    }
    // The next reply frame, or nothing if none came whole within the time.
    std::optional<wire::Frame> next(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto f = parser_.next())
                return f;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            std::uint8_t buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return std::nullopt;
            parser_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    wire::FrameParser parser_{false};
};

// The relay passes on a host's pipelined requests and the program's replies
// in order, however many come at once and however large: hundreds of DoTime
// requests in one write, with a request among them larger than the relay
// reads at a time.
TEST_F(LauncherTest, RelayCarriesPipelinedRequestsInOrder)
{
    {
        auto c = client();
        c.uploadApplication(read_file(TESSIV_ZELAPP));
        c.runApplication();
    } // the program keeps running for the next host
    // The next host is relayed once the launcher has seen the last one go.
    std::unique_ptr<RawHost> host;
    ASSERT_TRUE(eventually(
        [&] {
            host = std::make_unique<RawHost>(launcher->address());
            if (!host->send(wire::encode_frame(0x8F, 1, {})))
                return false;
            const auto f = host->next(2s);
            return f && f->code == 0x8F && f->tag == 1;
        },
        30s));

    constexpr int kRequests = 400, kLarge = 200;
    Bytes stream;
    for (int i = 0; i < kRequests; ++i) {
        const auto tag = static_cast<std::uint8_t>(i);
        // 0x20 is no command: refused, whatever its payload.
        const Bytes f =
            i == kLarge ? wire::encode_frame(0x20, tag, Bytes(100000, 0x5A)) : wire::encode_frame(0x8F, tag, {});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(host->send(stream));
    for (int i = 0; i < kRequests; ++i) {
        const auto f = host->next(20s);
        ASSERT_TRUE(f) << "no reply " << i;
        ASSERT_EQ(f->tag, static_cast<std::uint8_t>(i));
        ASSERT_EQ(f->code, i == kLarge ? 0x7F : 0x8F);
        ASSERT_EQ(f->payload_length, i == kLarge ? 0u : 4u);
    }
    EXPECT_FALSE(host->next(200ms)) << "one reply per request";
}

// A device program killed outright leaves its error queue; the launcher of
// that instrument removes it when it starts.
TEST(LauncherQueue, StaleQueueOfItsInstrumentIsRemovedAtStart)
{
    // No fixture here: the queue has to exist before the launcher starts. The directory is
    // therefore created by hand, and the queue name is derived from that same path so that it
    // matches the one the launcher looks for.
    StateDir state;
    fs::create_directories(state.instrument());
    const std::string name = emu::error_queue_name(state.instrument());
    mq_attr attr{};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 64;
    mqd_t q = mq_open(name.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << std::strerror(errno);
    // The length 6 includes the NUL. The message makes this a queue that was left with something
    // unread.
    ASSERT_EQ(mq_send(q, "stale", 6, 0), 0);
    // Closing only drops this handle. A POSIX message queue lives on in the kernel until
    // mq_unlink() or a reboot, which is how it outlasts a killed program.
    mq_close(q);
    Launcher launcher(state, free_address());
    // Opened without O_CREAT, so it succeeds only if the queue still exists.
    q = mq_open(name.c_str(), O_RDONLY);
    EXPECT_EQ(q, static_cast<mqd_t>(-1)) << "the stale queue is still there";
    if (q != static_cast<mqd_t>(-1)) {
        // Reached only when the check failed: the queue is removed here so that it does not stay
        // on the machine after the test.
        mq_close(q);
        mq_unlink(name.c_str());
    }
}

} // namespace
