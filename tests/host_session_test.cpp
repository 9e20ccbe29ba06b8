// A PC program's whole session with an emulated instrument: found by the
// search, identified through the launcher, the device program uploaded and
// started, driven through the plug-in's client, ended with 0xFE, and found
// again after the reboot. Also: settings that survive a restart, and two
// instruments side by side.
// A PC program's whole session with an emulated instrument: found by the
// search, identified through the launcher, the device program uploaded and
// started, driven through the plug-in's client, ended with 0xFE, and found
// again after the reboot — over the network and over the emulated USB link.
// Also: settings that survive a restart, and two instruments side by side.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <mutex>

#include "host/testkit/fake_instrument.hpp"
#include "host/testkit/launcher_fixture.hpp"
#include "host/testkit/search_fixture.hpp"
#include "linklib/linklib.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "session_fixture.hpp"
#include "usb_fixture.hpp"
#include "zellib/tessiv_interface.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// How the PC is attached to the instrument for a session.
struct Attachment {
    const char* name;
    int transport; // 0 USB, 1 Ethernet
    std::vector<std::string> launcher_args;
    std::string (*address)(const Launcher&);
};

void PrintTo(const Attachment& a, std::ostream* os) { *os << a.name; }

class Session : public ::testing::TestWithParam<Attachment> {};

TEST_P(Session, FoundIdentifiedStartedDrivenEndedAndFoundAgain)
{
    StateDir state;
    Launcher launcher(state, free_address(), GetParam().launcher_args);
    const std::string address = GetParam().address(launcher);
    Finder finder(launcher.address_text());

    // Found by the search, with what the launcher says about itself.
    auto seen = finder.wait(address);
    ASSERT_TRUE(seen) << "not found by the search";
    EXPECT_EQ(seen->serial, 0x1A2Bu);
    EXPECT_EQ(seen->model, "Tessiv30");
    EXPECT_FALSE(seen->running);
    ASSERT_EQ(seen->device->transportType(), GetParam().transport);

    // Identity through the launcher.
    {
        TessivInterface id(seen->device->getTransport());
        auto f = id.features();
        EXPECT_EQ(f.application, 0u);
        EXPECT_EQ(TessivInterface::modelName(f), "Tessiv30");
        EXPECT_EQ(id.friendlyName(), "Tessiv30 emulated");
        EXPECT_EQ(seen->friendly_name, "Tessiv30 emulated");
        EXPECT_EQ(id.serialNumber(), 0x1A2Bu);
        auto n = id.network();
        EXPECT_EQ(n.currentAddress, launcher.address());
        EXPECT_EQ(id.hostName(), "tessiv-001a2b");
    }

    // Upload and run the device program, as the plug-in does.
    auto sc = std::make_unique<StreamCask::Interface>(seen->device->getTransport());
    EXPECT_EQ(TessivTransport(*sc).transportType(), GetParam().transport);
    EXPECT_EQ(TessivTransport(*sc).address(), address);
    sc->startDeviceProgram(pack);
    const TessivTransport watch(*sc); // sees the connection drop after 0xFE
    Messages messages;
    sc->setDataCallback(messages.callback(), false);

    auto f = sc->features();
    EXPECT_EQ(f.application, 22u);
    EXPECT_EQ(f.firmware, "StreamCask V1.30");
    ASSERT_FALSE(f.systemVersion.empty());
    EXPECT_EQ(f.systemVersion.back(), ' ') << "the kernel line, then \" : \"";
    EXPECT_EQ(sc->serialNumber(), 0x1A2Bu);
    EXPECT_TRUE(finder.wait(address, [](const Sighting& s) { return s.running; })) << "reported as running";

    // The disk.
    const auto disk = sc->diskInfo();
    ASSERT_GT(disk.block_size, 0u);
    ASSERT_GT(disk.total_blocks, 0u);
    EXPECT_LE(disk.free_blocks, disk.total_blocks);
    EXPECT_EQ(disk.total_bytes(), std::uint64_t{disk.block_size} * disk.total_blocks);

    // A file: create, write blocks, read them back, list, describe.
    StreamCask::metadata meta;
    meta.nsamples = 4096;
    meta.freq = 2400000000ull;
    meta.sample_rate = 200000000;
    meta.format = StreamCaskInterfaceEnums::REAL_16;
    const std::uint64_t blocks = 64;
    const std::uint64_t fd = sc->createFile(blocks, meta, "host session");
    EXPECT_LT(sc->diskInfo().free_blocks, disk.free_blocks) << "the file took blocks";

    const std::size_t B = disk.block_size;
    const Bytes first = pattern(16 * B, 1);
    const Bytes second = pattern(4 * B, 99);
    write_blocks(*sc, fd, 0, first);
    write_blocks(*sc, fd, 10, second); // overlaps blocks 10-13 of the first
    Bytes want = first;
    std::copy(second.begin(), second.end(), want.begin() + static_cast<std::ptrdiff_t>(10 * B));
    EXPECT_EQ(sc->readFile(fd, 0, 16), want);
    EXPECT_EQ(sc->readFile(fd, 11, 2), Bytes(want.begin() + static_cast<std::ptrdiff_t>(11 * B),
                                             want.begin() + static_cast<std::ptrdiff_t>(13 * B)));

    const auto fds = sc->listFiles();
    EXPECT_NE(std::find(fds.begin(), fds.end(), fd), fds.end());

    std::promise<StreamCask::file> info;
    sc->fileInfo(fd, [&](StreamCask::file x) { info.set_value(std::move(x)); });
    auto info_f = info.get_future();
    ASSERT_EQ(info_f.wait_for(20s), std::future_status::ready);
    const auto file = info_f.get();
    EXPECT_EQ(file.name, "host session");
    EXPECT_GE(file.blocks, blocks);
    EXPECT_EQ(file.meta.freq, meta.freq);
    EXPECT_EQ(file.meta.sample_rate, meta.sample_rate);
    EXPECT_EQ(file.meta.format, meta.format);

    // The file streamed on the data channel, 0x10 … 0x11, in 256 KiB
    // messages: its blocks first.
    sc->hostHappiness(true);
    sc->readFileAsync(fd, 0, 16);
    auto streamed = streamed_file(messages);
    ASSERT_TRUE(streamed) << "no end of the streamed read";
    ASSERT_EQ(streamed->size(), 256u << 10);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), streamed->begin()));

    // Status reports, once a period is set.
    sc->setEnvMessagePeriod(1);
    auto status = messages.wait_for(StreamCask::data::kProgress, 1);
    ASSERT_TRUE(status) << "no status report on the data channel";
    EXPECT_EQ(StreamCask::data::header(*status).words, 10u);
    const auto progress = StreamCask::data::decodeProgress(*status);
    EXPECT_EQ(progress.rx_total, 0u) << "nothing is recording";
    EXPECT_EQ(progress.tx_total, 0u) << "nothing is playing";
    sc->setEnvMessagePeriod(0);

    // 0xFE: the program ends, the instrument reboots and drops the
    // connection, and the search finds its launcher again.
    sc->setDataCallback({}, false);
    const auto before_exit = Clock::now();
    sc.reset();
    EXPECT_TRUE(eventually([&] { return watch.broken(); }, 30s)) << "the connection was not dropped";
    auto again = finder.wait(
        address, [](const Sighting& s) { return !s.running; }, before_exit);
    ASSERT_TRUE(again) << "not found again after the reboot";
    EXPECT_EQ(again->serial, 0x1A2Bu);
    {
        TessivInterface after(again->device->getTransport());
        EXPECT_EQ(after.features().application, 0u);
    }

    // The next session finds the file as it was left: the disk survives the
    // reboot.
    StreamCask::Interface next(linklib::connect(address));
    next.startDeviceProgram(pack);
    const auto fds_after = next.listFiles();
    EXPECT_NE(std::find(fds_after.begin(), fds_after.end(), fd), fds_after.end());
    EXPECT_EQ(next.readFile(fd, 0, 16), want);
}

INSTANTIATE_TEST_SUITE_P(
    Attachments, Session,
    ::testing::Values(Attachment{"network", 1, {}, [](const Launcher& l) { return l.address_text(); }},
                      Attachment{"usb", 0, {"--usb"}, [](const Launcher&) { return usb_address(0x1A2B); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A listing of the device's file system spread over more than one reply of
// 8000 descriptors, on the instrument itself. It takes a while; the paging
// itself is also covered against a fake device.
TEST(HostSession, ListingOfMoreThan8000FilesPagesInOrder)
{
    StateDir state;
    Launcher launcher(state, free_address());
    StreamCask::Interface sc(linklib::connect(launcher.address_text()));
    sc.startDeviceProgram(pack);
    StreamCask::metadata meta;
    std::vector<std::uint64_t> created;
    const std::size_t existing = sc.listFiles().size();
    for (int i = 0; existing + created.size() < 8001; ++i)
        created.push_back(sc.createFile(1, meta, fmt::format("f{}", i)));
    const auto fds = sc.listFiles();
    ASSERT_EQ(fds.size(), 8001u);
    std::vector<std::uint64_t> tail(fds.end() - static_cast<std::ptrdiff_t>(created.size()), fds.end());
    auto sorted_created = created, sorted_tail = tail;
    std::sort(sorted_created.begin(), sorted_created.end());
    std::sort(sorted_tail.begin(), sorted_tail.end());
    EXPECT_EQ(sorted_tail, sorted_created);
}

TEST(HostSession, SettingsSurviveARestartAndTheDeviceProgramReportsThem)
{
    StateDir state;
    const std::uint32_t address = free_address();
    const std::string text = wire::format_ipv4(address);
    const std::uint32_t ip = 0xC0A80A05, mask = 0xFFFFFF00, gateway = 0xC0A80A01;
    {
        Launcher launcher(state, address);
        TessivInterface c(linklib::connect(text));
        c.writeFriendlyName("bench seven");
        EXPECT_EQ(c.writeHostName("lab-seven"), "lab-seven");
        auto n = c.writeNetwork(false, ip, mask, gateway);
        EXPECT_EQ(n.address, ip);
    } // the launcher is ended: a power cycle

    Launcher launcher(state, address);
    {
        TessivInterface c(linklib::connect(text));
        EXPECT_EQ(c.friendlyName(), "bench seven");
        EXPECT_EQ(c.hostName(), "lab-seven");
        auto n = c.network();
        EXPECT_FALSE(n.dhcp);
        EXPECT_EQ(n.address, ip);
        EXPECT_EQ(n.mask, mask);
        EXPECT_EQ(n.gateway, gateway);
        EXPECT_EQ(std::string(discover(address)->friendly_name), "bench seven");
    }

    // The device program reads the same flash records.
    {
        StreamCask::Interface sc(linklib::connect(text));
        sc.startDeviceProgram(pack);
        EXPECT_EQ(sc.features().application, 22u);
        EXPECT_EQ(sc.friendlyName(), "bench seven");
        auto n = sc.network();
        EXPECT_FALSE(n.dhcp);
        EXPECT_EQ(n.address, ip);
        EXPECT_EQ(n.mask, mask);
        EXPECT_EQ(n.gateway, gateway);
    } // 0xFE: the instrument reboots

    // And again after that reboot, through the launcher.
    ASSERT_TRUE(launcher_answers(text));
    TessivInterface c(linklib::connect(text));
    EXPECT_EQ(c.friendlyName(), "bench seven");
    EXPECT_EQ(c.hostName(), "lab-seven");
    EXPECT_EQ(c.network().address, ip);
}

// Fixed addresses, as a user would run two instruments; no other test uses
// them.
TEST(HostSession, TwoInstrumentsAreFoundAsTwoAndAStoppedOneIsNoLongerReported)
{
    // Addresses of their own: test runs side by side on one PC must not
    // find each other's instruments (fixed .2 and .3 collided).
    StateDir state2, state3;
    Launcher one(state2, free_address(), {"--serial", "20A2"});
    std::uint32_t a3 = free_address();
    while (a3 == one.address())
        a3 = free_address();
    std::optional<Launcher> two(std::in_place, state3, a3, std::vector<std::string>{"--serial", "30A3"});
    const std::string n2 = one.address_text(), n3 = two->address_text();
    Finder finder(n2 + "," + n3);

    auto s2 = finder.wait(n2);
    auto s3 = finder.wait(n3);
    ASSERT_TRUE(s2);
    ASSERT_TRUE(s3);
    EXPECT_EQ(s2->serial, 0x20A2u);
    EXPECT_EQ(s3->serial, 0x30A3u);
    EXPECT_FALSE(s2->device->sameDevice(*s3->device));
    EXPECT_TRUE(s2->device->sameDevice(*finder
                                            .wait(
                                                n2, [](const Sighting&) { return true; }, s2->last_seen)
                                            ->device))
        << "reported again as the same instrument";
    EXPECT_EQ(TessivInterface(s3->device->getTransport()).serialNumber(), 0x30A3u);
    EXPECT_EQ(finder.count(), 2u);

    two.reset(); // ended by its pid and waited for
    const auto stopped = Clock::now();
    // The other one goes on being reported for well over the 3 s after which
    // a loader drops an Ethernet instrument; the stopped one is not.
    ASSERT_TRUE(finder.wait(
        n2, [](const Sighting&) { return true; }, stopped + 4s, 30s));
    auto last3 = finder.last(n3);
    ASSERT_TRUE(last3);
    EXPECT_LT(last3->last_seen, stopped) << "reported after it was stopped";
}

// What ./run starts (tessiv-emulator on a state directory and an address) is
// found by a PC program: here the search tool, a process of its own.
TEST(HostSession, SearchToolFindsTheInstrument)
{
    StateDir state;
    Launcher launcher(state, free_address());
    const std::string command =
        "TESSIV_SEARCH=" + launcher.address_text() + " " + TESSIV_SEARCH_TOOL + " --seconds 3 2>&1";
    std::string out;
    int status = -1;
    for (int attempt = 0; attempt < 3 && out.find(launcher.address_text()) == std::string::npos; ++attempt) {
        FILE* p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        out.clear();
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        status = ::pclose(p);
    }
    EXPECT_EQ(out, launcher.address_text() + "  Tessiv30  serial 001A2B  \"Tessiv30 emulated\"  launcher\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A discovery answer forged to drive the terminal reaches it escaped, on one
// line.
TEST(HostSession, SearchToolEscapesAForgedAnswer)
{
    fake::Instrument forged;
    wire::DiscoveryAnswer a;
    a.serial = 0x1A2B;
    std::snprintf(a.model, sizeof a.model, "%s", "\x1b[2JT30");
    std::snprintf(a.friendly_name, sizeof a.friendly_name, "%s", "lab\r\n127.0.0.9  fake\x1b]0;owned\x07");
    forged.answer_discovery(a);
    const std::string command = "TESSIV_SEARCH=" + forged.address_text() + " " + TESSIV_SEARCH_TOOL + " --seconds 2";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, forged.address_text() +
                       "  \\x1B[2JT30  serial 001A2B  \"lab\\x0D\\x0A127.0.0.9  fake\\x1B]0;owned\\x07\"  launcher\n");
}

// A recording through the whole stack: the status reports show it under
// way, and a cancelled recording posts its end notice 0xA2.
TEST(HostSession, RecordingShowsProgressAndEndsWithItsNotice)
{
    StateDir state;
    Launcher launcher(state, free_address());
    StreamCask::Interface sc(linklib::connect(launcher.address_text()));
    sc.startDeviceProgram(pack);
    Messages messages;
    sc.setDataCallback(messages.callback(), false);
    const auto disk = sc.diskInfo();
    StreamCask::metadata meta;
    meta.format = StreamCaskInterfaceEnums::REAL_12_RAW;
    meta.sample_rate = 200000000;
    const std::uint64_t fd = sc.createFile(disk.free_blocks / 2, meta, "recording");
    sc.setEnvMessagePeriod(1);
    sc.rxStart(fd);
    std::optional<StreamCask::progress> during;
    for (std::size_t i = 0; !during; ++i) {
        auto m = messages.wait_for(StreamCask::data::kProgress, i, 30s);
        ASSERT_TRUE(m) << "no status report";
        const auto p = StreamCask::data::decodeProgress(*m);
        if (p.rx_total != 0)
            during = p;
        if (messages.wait_for(StreamCask::data::kRecordingEnded, 0, 0s))
            break; // over before a report
    }
    sc.rxCancel();
    ASSERT_TRUE(messages.wait_for(StreamCask::data::kRecordingEnded, 0, 60s)) << "no end notice";
    ASSERT_TRUE(during) << "the recording ended before any report showed it";
    EXPECT_LE(during->rx_position, during->rx_total);
    EXPECT_EQ(during->tx_total, 0u);
    sc.setEnvMessagePeriod(0);
    sc.setDataCallback({}, false);
}

} // namespace
