// The emulated USB link end to end: tessiv-emulator --usb puts the
// instrument's port in the run-time directory and takes it away with the
// cable; the holder configures the controller and other programs find the
// port in use; the search finds one instrument by USB and by network as two
// devices; a run command over USB starts the device program with its tag as
// transaction id, which announces itself with that tag on the USB control
// stream; the program's endpoints open again after the cable was out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>

#include "host/testkit/launcher_fixture.hpp"
#include "host/testkit/search_fixture.hpp"
#include "linklib/linklib.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "session_fixture.hpp"
#include "usb_fixture.hpp"
#include "zellib/tessiv_interface.hpp"

namespace {

using namespace e2e;

// The port name is this number as eight hex digits, so the messages expected below spell it
// 00001a2b; a change here has to be made in those strings too.
constexpr std::uint32_t kSerial = 0x1A2B; // the launcher fixture's

// Runs the second PC program; its exit status and what it printed.
std::pair<int, std::string> probe(const std::string& mode, const std::string& what)
{
    // The shell joins stderr to stdout, so a refusal's reason is part of the text the tests
    // compare. The single quotes keep an argument with spaces whole; a quote inside it would end
    // it early.
    const std::string command = std::string(TESSIV_USB_PROBE) + " " + mode + " '" + what + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return {-1, "popen failed"};
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    const int status = ::pclose(p);
    // The tests compare the output as a whole string, so the newlines at its end are taken off;
    // those between lines stay.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    // The status from pclose is a wait status, not an exit code. A probe ended by a signal has no
    // exit code and gives -1, which none of the tests expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A USB control stream spoken byte by byte, as the transport library does.
class UsbStream {
public:
    // The port sends one answer byte before any frame. The constructor takes it off the stream
    // here, as the parser would otherwise read it as the code of the first frame and cut
    // everything after it wrongly. When the connect fails, or no byte comes in time, the answer
    // stays empty.
    explicit UsbStream(std::uint32_t serial) : fd_(usbport::connect_socket(usb_port(serial) / usbport::kCtrlSocket))
    {
        if (fd_ >= 0)
            answer_ = read_byte();
    }
    ~UsbStream()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::optional<std::uint8_t> answer() const { return answer_; }
    // True only when the whole frame was taken in one call; a short write counts as a failure.
    // MSG_NOSIGNAL turns a connection closed by the other side into false, where SIGPIPE would end
    // the test program.
    bool send(std::uint8_t code, std::uint8_t tag, const Bytes& payload = {})
    {
        const auto frame = wire::encode_frame(code, tag, payload);
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // The next frame the instrument sends (code, tag, payload).
    std::optional<std::tuple<std::uint8_t, std::uint8_t, Bytes>> read(std::chrono::milliseconds timeout = 60s)
    {
        // The deadline is set once, so a frame that arrives in small pieces cannot stretch the
        // wait beyond the timeout.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The parser is asked before the socket, because one recv can bring several frames.
            // The later ones wait in the parser, and polling first would block although a frame is
            // already here.
            if (auto f = parser_.next()) {
                // A frame is code, tag and a two-byte length, then the payload, hence the offset
                // of 4. The payload is copied out, so the result does not depend on what the
                // parser does with its buffer next.
                const std::uint8_t* b = parser_.frame_bytes();
                return std::tuple{f->code, f->tag, Bytes(b + 4, b + 4 + f->payload_length)};
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above then
            // ends the wait.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A closed or failed connection gives nothing, just as a timeout does; bytes of an
            // unfinished frame stay in the parser.
            if (n <= 0)
                return std::nullopt;
            parser_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    // Waits up to 5 seconds and takes exactly one byte, leaving any that follow for the frame
    // parser.
    std::optional<std::uint8_t> read_byte()
    {
        pollfd p{fd_, POLLIN, 0};
        std::uint8_t b = 0;
        if (::poll(&p, 1, 5000) > 0 && ::recv(fd_, &b, 1, 0) == 1)
            return b;
        return std::nullopt;
    }
    int fd_;
    std::optional<std::uint8_t> answer_;
    wire::FrameParser parser_{false};
};

// The permission bits of the path itself: lstat does not follow a symbolic link, and the mask
// drops the file type, so a directory with mode 040700 gives 0700.
mode_t mode_of(const fs::path& p)
{
    // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparison
    // instead of yielding a random value.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(UsbLink, PortComesAndGoesWithTheCable)
{
    StateDir state;
    Launcher launcher(state, free_address(), {"--usb"});
    ASSERT_TRUE(usb_listed(kSerial));
    const auto d = usbport::read_descriptor(usb_port(kSerial));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->serial, kSerial);
    EXPECT_STREQ(d->model, "Tessiv30");
    EXPECT_STREQ(d->friendly_name, "Tessiv30 emulated");
    EXPECT_EQ(d->flags & wire::kAnswerApplicationRunning, 0);
    EXPECT_EQ(mode_of(usb_port(kSerial)), 0700u);
    EXPECT_EQ(gadget_state(state), "not attached") << "configured without a host";

    ASSERT_TRUE(set_cable(launcher, kSerial, false));
    // set_cable returns as soon as the descriptor can no longer be read, which says nothing of the
    // two sockets, so each name is waited for separately.
    for (const char* name : {usbport::kCtrlSocket, usbport::kDataSocket, usbport::kDescriptorFile})
        EXPECT_TRUE(eventually([&] { return !fs::exists(usb_port(kSerial) / name); }))
            << name << " left while the cable is out";
    EXPECT_THROW(linklib::connect(usb_address(kSerial)), std::runtime_error);

    ASSERT_TRUE(set_cable(launcher, kSerial, true));
    // The transport is a temporary, so this handle is gone at the end of the statement and does
    // not hold the port while the launcher stops.
    EXPECT_EQ(TessivInterface(linklib::connect(usb_address(kSerial))).serialNumber(), kSerial);

    // Stopped, the instrument leaves no live port behind.
    launcher.stop();
    EXPECT_FALSE(usb_listed(kSerial));
}

TEST(UsbLink, CableOutAtStartUntilPluggedIn)
{
    StateDir state;
    Launcher launcher(state, free_address(), {"usb=unplugged"});
    EXPECT_FALSE(usb_listed(kSerial)) << "listed with the cable out";
    ASSERT_TRUE(set_cable(launcher, kSerial, true));
    // Application 0 is the launcher answering by itself; with the device program running the same
    // field is 22.
    EXPECT_EQ(TessivInterface(linklib::connect(usb_address(kSerial))).features().application, 0u);
}

TEST(UsbLink, HolderConfiguresTheControllerAndOthersFindThePortInUse)
{
    StateDir state;
    Launcher launcher(state, free_address(), {"--usb"});
    const std::string address = usb_address(kSerial);
    // Optional, so that the test can drop this handle at a chosen point while the address and the
    // launcher live on.
    std::optional<TessivTransport> held(linklib::connect(address));
    EXPECT_EQ(held->transportType(), 0);
    EXPECT_EQ(held->address(), address);
    EXPECT_EQ(TessivInterface(TessivTransport(*held)).features().application, 0u);
    EXPECT_TRUE(eventually([&] { return gadget_state(state) == "configured"; }));

    // Another program: refused with a clear reason, on both streams.
    EXPECT_EQ(probe("open", address),
              std::pair(1, std::string("Instrument usb:00001a2b is in use by another program")));
    // Unlike "open", the raw mode is given a socket path, one for each stream. Both run in a
    // second process, since a connect from this one would share the link already held and never be
    // refused.
    EXPECT_EQ(probe("raw", (usb_port(kSerial) / usbport::kCtrlSocket).string()), std::pair(0, std::string("B")));
    EXPECT_EQ(probe("raw", (usb_port(kSerial) / usbport::kDataSocket).string()), std::pair(0, std::string("B")));
    // This program shares the port's one link.
    EXPECT_EQ(TessivInterface(linklib::connect(address)).serialNumber(), kSerial);

    held.reset(); // the last handle: the port is free again
    // The release is waited for before the next probe, which could otherwise still find the port
    // in use.
    EXPECT_TRUE(eventually([&] { return gadget_state(state) == "not attached"; }));
    EXPECT_EQ(probe("open", address), std::pair(0, std::string("application 0")));
}

TEST(UsbLink, HolderLearnsOfThePulledCableAndFindsTheInstrumentAgain)
{
    StateDir state;
    Launcher launcher(state, free_address(), {"--usb"});
    Finder finder(launcher.address_text());
    const std::string address = usb_address(kSerial);
    // A second handle on the same link: the client owns its own copy, and this one is kept to ask
    // whether the link has broken.
    TessivTransport held = linklib::connect(address);
    TessivInterface client{TessivTransport(held)};
    EXPECT_EQ(client.serialNumber(), kSerial);

    ASSERT_TRUE(set_cable(launcher, kSerial, false));
    EXPECT_TRUE(eventually([&] { return held.broken(); }));
    // A rejection by the instrument and a lost link are different results, so CmdInvalidResponse
    // is caught ahead of the general runtime_error. Only the second, with its exact text, passes.
    try {
        client.serialNumber();
        ADD_FAILURE() << "a command went through with the cable out";
    } catch (const CmdInvalidResponse& e) {
        ADD_FAILURE() << "rejected instead of failed: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Connection to instrument usb:00001a2b lost");
    }
    EXPECT_TRUE(eventually([&] { return gadget_state(state) == "not attached"; }));

    // Taken before the cable goes in and handed to the finder as the earliest time, so a sighting
    // from before the cable was pulled does not count as finding the instrument again.
    const auto plugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(set_cable(launcher, kSerial, true));
    auto again = finder.wait(
        address, [](const Sighting&) { return true; }, plugged);
    ASSERT_TRUE(again) << "not found again";
    EXPECT_EQ(TessivInterface(again->device->getTransport()).serialNumber(), kSerial);
}

TEST(UsbLink, SearchFindsOneInstrumentByUsbAndByNetworkAsTwoDevices)
{
    StateDir state;
    Launcher launcher(state, free_address(), {"--usb"});
    Finder finder(launcher.address_text());
    auto net = finder.wait(launcher.address_text());
    auto usb = finder.wait(usb_address(kSerial));
    ASSERT_TRUE(net && usb);
    EXPECT_EQ(net->device->transportType(), 1);
    EXPECT_EQ(usb->device->transportType(), 0);
    EXPECT_EQ(net->serial, kSerial);
    EXPECT_EQ(usb->serial, kSerial);
    EXPECT_EQ(usb->model, "Tessiv30");
    // Asked in both directions, as each device compares itself with the other and the two
    // transports could answer differently.
    EXPECT_FALSE(net->device->sameDevice(*usb->device));
    EXPECT_FALSE(usb->device->sameDevice(*net->device));
    // Waits for a sighting later than the one in hand. It must compare equal to the first and
    // leave the count at two: repeated reports add no device.
    auto usb_again = finder.wait(
        usb_address(kSerial), [](const Sighting&) { return true; }, usb->last_seen);
    ASSERT_TRUE(usb_again) << "not reported again";
    EXPECT_TRUE(usb->device->sameDevice(*usb_again->device));
    EXPECT_EQ(finder.count(), 2u);

    // Both attachments work at once.
    TessivInterface over_net(net->device->getTransport());
    TessivInterface over_usb(usb->device->getTransport());
    EXPECT_EQ(over_net.serialNumber(), kSerial);
    EXPECT_EQ(over_usb.serialNumber(), kSerial);
    EXPECT_EQ(over_usb.friendlyName(), over_net.friendlyName());
}

// Bad input on the USB streams: broken frames on the control stream, noise
// on the data stream, opens that never read the port's answer. The launcher
// refuses what it cuts into frames, changes nothing and serves on, by USB
// and by network.
struct UsbBadInput {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores, and
    // must differ from the others in the table.
    const char* name;
    Bytes control;
    Bytes data;
};

// Without this, a failure message would print the input's bytes, up to 256 KiB of them, instead of
// its name.
void PrintTo(const UsbBadInput& c, std::ostream* os) { *os << c.name; }

class UsbHostile : public ::testing::TestWithParam<UsbBadInput> {};

// The seed fixes the sequence, so every run sends the same bytes and a failure can be repeated.
Bytes noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST_P(UsbHostile, IsRefusedAndTheLauncherServesOn)
{
    StateDir state;
    Launcher launcher(state, free_address(), {"--usb"});
    // Read over a link that closes with the statement, because the raw opens below need the port
    // free. The name is compared again at the end to show that the input changed nothing.
    const std::string name_before = TessivInterface(linklib::connect(usb_address(kSerial))).friendlyName();
    {
        const int ctrl = usbport::connect_socket(usb_port(kSerial) / usbport::kCtrlSocket);
        ASSERT_GE(ctrl, 0);
        std::uint8_t answer = 0;
        ASSERT_EQ(::recv(ctrl, &answer, 1, 0), 1);
        ASSERT_EQ(answer, usbport::kOpened);
        const int data = usbport::connect_socket(usb_port(kSerial) / usbport::kDataSocket);
        ASSERT_GE(data, 0);
        ASSERT_EQ(::recv(data, &answer, 1, 0), 1);
        ASSERT_EQ(answer, usbport::kOpened);
        (void)::send(data, GetParam().data.data(), GetParam().data.size(), MSG_NOSIGNAL);
        (void)::send(ctrl, GetParam().control.data(), GetParam().control.size(), MSG_NOSIGNAL);
        ::shutdown(ctrl, SHUT_WR);
        // Only the sending side of the control stream was shut, so the launcher sees the input
        // end, perhaps inside a frame, and can still reply. Replies are gathered until it closes
        // the stream or is silent for a second.
        wire::FrameParser replies(false);
        std::uint8_t buf[4096];
        pollfd p{ctrl, POLLIN, 0};
        while (::poll(&p, 1, 1000) > 0) {
            const ssize_t n = ::recv(ctrl, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            replies.append(buf, static_cast<std::size_t>(n));
        }
        // An accepted restart is answered with its own code, 0xFF, so that code among the replies
        // would mean the input had been taken for a command.
        while (auto f = replies.next())
            EXPECT_NE(f->code, 0xFF) << "a restart was accepted";
        ::close(data);
        ::close(ctrl);
    }
    // Opens that go before the port has answered.
    for (int i = 0; i < 50; ++i)
        ::close(usbport::connect_socket(usb_port(kSerial) / usbport::kCtrlSocket));

    EXPECT_FALSE(launcher.exited());
    // A connect throws while the port is still busy with the opens just dropped, so an exception
    // means try again, not failure.
    EXPECT_TRUE(eventually([&] {
        try {
            return TessivInterface(linklib::connect(usb_address(kSerial))).features().application == 0;
        } catch (const std::exception&) {
            return false;
        }
    })) << "no longer served over USB";
    EXPECT_EQ(TessivInterface(linklib::connect(usb_address(kSerial))).friendlyName(), name_before);
    EXPECT_EQ(TessivInterface(linklib::connect(launcher.address_text())).serialNumber(), kSerial);
    EXPECT_TRUE(eventually([&] { return gadget_state(state) == "not attached"; }));
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Lengths are little-endian. The oversize case has 0xFFFF in the two-byte field, then 0x7FFFFFFF,
// with a single byte behind it. The cut chunk declares 0x0800, or 2048 bytes, and sends 100; the
// cut name declares 10 and sends one. In both cut cases a whole frame comes first, so the launcher
// is already past one command when the input ends.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbHostile,
    ::testing::Values(UsbBadInput{"noise", noise(64 << 10, 3), {}},
                      UsbBadInput{"extended_oversize", {0x61, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xAA}, {}},
                      UsbBadInput{"cut_chunk",
                                  concat({wire::encode_frame(0x60, 1, Bytes{0, 16, 0, 0, 0, 0, 0, 0}),
                                          Bytes{0x61, 2, 0x00, 0x08}, Bytes(100, 1)}),
                                  {}},
                      UsbBadInput{"selector_then_cut_name",
                                  concat({wire::encode_frame(0x64, 1, Bytes{5}), Bytes{0x67, 2, 10, 0, 'x'}}),
                                  {}},
                      UsbBadInput{"noise_on_the_data_stream", {}, noise(256 << 10, 4)},
                      UsbBadInput{"trailers_both_ways", Bytes(4096, 0xAA), Bytes(4096, 0xAA)}),
    [](const auto& info) { return std::string(info.param.name); });

class UsbLaunch : public ::testing::TestWithParam<std::uint8_t> {};

// The run command's tag over USB is the transaction id (0-255; over the
// network it is negated and 0 is refused); the device program announces
// itself with it on the USB control stream, answers there, and answers
// DoReset there before the instrument restarts.
TEST_P(UsbLaunch, TheRunCommandsTagIsTheTransactionId)
{
    const std::uint8_t tag = GetParam();
    StateDir state;
    Launcher launcher(state, free_address(), {"--usb"});
    // Uploaded over the network, so that the raw stream below is the first to open the USB port
    // and no library link holds it.
    TessivInterface(linklib::connect(launcher.address_text())).uploadApplication(device_archive());

    UsbStream usb(kSerial);
    ASSERT_EQ(usb.answer(), usbport::kOpened);
    ASSERT_TRUE(usb.send(0x66, tag));
    auto announcement = usb.read();
    ASSERT_TRUE(announcement) << "no announcement";
    EXPECT_EQ(std::get<0>(*announcement), 0x66);
    EXPECT_EQ(std::get<1>(*announcement), tag);
    EXPECT_EQ(std::get<2>(*announcement), Bytes{0x01});
    // The " (pid" after the number keeps tag 7 from matching a longer number such as 70. Exactly
    // one match means the program was started once.
    EXPECT_EQ(log_count(state, "Tessiv30App " + std::to_string(tag) + " (pid"), 1u);
    EXPECT_TRUE(eventually([] {
        auto d = usbport::read_descriptor(usb_port(kSerial));
        return d && d->application == 22;
    })) << "the port does not say the application runs";

    ASSERT_TRUE(usb.send(0xC0, 0x21));
    auto features = usb.read(20s);
    ASSERT_TRUE(features);
    EXPECT_EQ(std::get<0>(*features), 0xC0);
    EXPECT_EQ(std::get<1>(*features), 0x21);
    // get_u32 reads four bytes, so a shorter answer has to stop the test here.
    ASSERT_GE(std::get<2>(*features).size(), 4u);
    EXPECT_EQ(wire::get_u32(std::get<2>(*features).data()), 22u);

    ASSERT_TRUE(usb.send(0xFF, 0x22));
    auto reset = usb.read(20s);
    ASSERT_TRUE(reset) << "DoReset not answered over USB";
    EXPECT_EQ(std::get<0>(*reset), 0xFF);
    EXPECT_EQ(std::get<1>(*reset), 0x22);
    EXPECT_FALSE(usb.read(30s)) << "the restart did not end the USB connection";
    // While the instrument restarts there may be no descriptor to read. That counts as not yet,
    // and only a descriptor with application 0 ends the wait.
    EXPECT_TRUE(eventually(
        [] {
            auto d = usbport::read_descriptor(usb_port(kSerial));
            return d && d->application == 0;
        },
        30s))
        << "not back on the bus after the restart";
}

// 0 and 255 are the ends of the tag's 8-bit range, and 7 is an ordinary value between them.
INSTANTIATE_TEST_SUITE_P(Tags, UsbLaunch, ::testing::Values(std::uint8_t{7}, std::uint8_t{0}, std::uint8_t{255}),
                         [](const auto& info) { return "tag_" + std::to_string(info.param); });

TEST(UsbLink, ProgramsEndpointsOpenAgainAfterTheCableWasOut)
{
    StateDir state;
    Launcher launcher(state, free_address(), {"--usb"});
    const std::string address = usb_address(kSerial);
    {
        StreamCask::Interface sc(linklib::connect(address));
        sc.startDeviceProgram(pack);
        Messages messages;
        sc.setDataCallback(messages.callback(), false);
        sc.setEnvMessagePeriod(1);
        ASSERT_TRUE(messages.wait_for(StreamCask::data::kProgress)) << "no status report over USB";
        // These counts are the starting point for the comparisons after the cable was out. The
        // texts must match the log letter for letter, odd spelling included.
        EXPECT_EQ(log_count(state, "USB control end-point opened"), 1u);
        EXPECT_EQ(log_count(state, "USB data end-pointed opened"), 1u);

        ASSERT_TRUE(set_cable(launcher, kSerial, false));
        EXPECT_TRUE(eventually([&] { return TessivTransport(sc).broken(); }));
        // messages is declared after sc and so destroyed before it; the callback is taken out
        // first, so that sc is not left calling into an object that is gone.
        sc.setDataCallback({}, false);
        EXPECT_TRUE(eventually([&] { return log_count(state, "USB has been disconnected") == 1; }, 20s));
    } // its 0xFE cannot go anywhere: the program keeps running

    // The program has given its data endpoint up (or lost it in a write as
    // the cable went, and perhaps opened it once more before it saw the
    // state); either way it is closed now.
    EXPECT_TRUE(eventually(
        [&] {
            // Each opening has to be matched by one closing or one failed write. With two
            // openings, for example, one failed write and one closing add up to 2 and the endpoint
            // is closed.
            return log_count(state, "USB data end-point closed") +
                       log_count(state, "USBdataWrite : failed to write to data end-point") ==
                   log_count(state, "USB data end-pointed opened");
        },
        20s));
    // Read only after the sums agree and before the cable goes in. It can be more than 1, so the
    // last check asks for a higher count, not a fixed one.
    const std::size_t data_opened = log_count(state, "USB data end-pointed opened");
    ASSERT_TRUE(set_cable(launcher, kSerial, true));
    // A new client that does not start the program: the answer 22 has to come from the one that
    // kept running while the cable was out.
    TessivInterface client(linklib::connect(address));
    EXPECT_EQ(client.features().application, 22u) << "the device program did not answer after the cable was back";
    Messages messages;
    client.setDataCallback(messages.callback(), false);
    EXPECT_TRUE(messages.wait_for(StreamCask::data::kProgress)) << "no status report after the cable was back";
    client.setDataCallback({}, false);
    // One opening from the first session and one since the cable came back; a third would mean the
    // endpoint had been opened again in between.
    EXPECT_TRUE(eventually([&] { return log_count(state, "USB control end-point opened") == 2; }));
    EXPECT_TRUE(eventually([&] { return log_count(state, "USB data end-pointed opened") > data_opened; }));
}

} // namespace
