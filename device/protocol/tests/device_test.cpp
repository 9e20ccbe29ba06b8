// The control channel end to end: Tessiv30App as a child process on a fresh
// emulated instrument, driven over the launcher's socket or the USB endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>

#include "protocol/framing.hpp"
#include "testkit/device.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessiv::testkit;

constexpr int kRestart = 10; // exit status of an instrument restart

// The launch helpers take the transaction id as the program receives it: negative for a native
// launch, positive for USB. The announcement then carries the number without its sign as its tag.
Options native_launch(std::string id = "-7")
{
    Options o;
    o.program = TESSIV30APP;
    o.transaction_id = std::move(id);
    return o;
}

// Builds on native_launch, so a USB launch differs in just the id's sign and the usb flag.
Options usb_launch(std::string id = "7")
{
    Options o = native_launch(std::move(id));
    o.usb = true;
    return o;
}

// The text is read up to its NUL, so the payload must carry one. A payload that ends at or before
// the offset gives an empty string instead of a read past its end.
std::string text_of(const bytes& payload, std::size_t offset)
{
    if (payload.size() <= offset)
        return {};
    return std::string(reinterpret_cast<const char*>(payload.data() + offset));
}

// The stamp a handler's message carries: the reply header being built.
std::string stamp(std::uint8_t code, std::uint8_t tag, std::uint16_t previous_length)
{
    // The stamp takes 8 hex digits, " : " and the NUL, 12 bytes of the 16. The high half is the
    // length of the previous reply, because the header being built still holds it when the handler
    // writes its message. Code 0x20, tag 0x5A after a reply of 0x1234 bytes gives "12345A20 : ".
    char text[16];
    std::snprintf(text, sizeof text, "%08X : ", unsigned(previous_length) << 16 | unsigned(tag) << 8 | code);
    return text;
}

// Many tests compare the whole error queue with an exact list, so whatever start-up left there has
// to go first. A failed ASSERT leaves just this helper, but googletest skips the test body when it
// happens during SetUp.
void clear_errors(Device& dev)
{
    auto r = dev.command(0x74);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->code, 0x74);
}

// A byte stream that the device must cut into exactly `frames`, checked here
// with the same cutting rules before it is sent.
void expect_cuts_into(const bytes& stream, std::vector<bytes> frames)
{
    bytes buffer = stream;
    std::size_t fill = buffer.size();
    std::vector<bytes> got;
    for (;;) {
        // find_frame gets the fill count by pointer because it may drop junk itself. When it
        // reports a frame, that frame starts at the buffer's front, which is why the copy and
        // consume below both work from offset 0.
        auto f = framing::find_frame(buffer.data(), &fill);
        if (f.what != framing::verdict::frame)
            break;
        got.emplace_back(buffer.begin(), buffer.begin() + std::ptrdiff_t(f.size));
        framing::consume(buffer.data(), &fill, f.size);
    }
    // An ASSERT in a helper does not stop its caller: after a mismatch the test is marked failed
    // but still sends the stream.
    ASSERT_EQ(got, frames) << "test stream does not resynchronise as intended";
}

// --- announcement ---------------------------------------------------------

struct launch_case {
    const char* name;
    const char* id;
    bool usb;
    std::uint8_t tag;
};

// googletest finds PrintTo by overload and uses it in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const launch_case& c, std::ostream* os) { *os << c.name; }

class Announcement : public ::testing::TestWithParam<launch_case> {};

TEST_P(Announcement, SentOnceWithTheTransactionId)
{
    const auto& c = GetParam();
    Device dev(c.usb ? usb_launch(c.id) : native_launch(c.id));
    ASSERT_TRUE(dev.start());
    // start() has already read the announcement, so it is there to dereference once start() has
    // succeeded.
    const auto& a = *dev.announcement();
    EXPECT_EQ(a.code, 0x66);
    EXPECT_EQ(a.tag, c.tag);
    EXPECT_EQ(a.payload, bytes{0x01});
    EXPECT_TRUE(a.trailer_ok);
    // The next frame is the reply to our command, not a second announcement.
    auto r = dev.command(0xA1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
    // A second announcement would arrive with the launch's tag and code 0x66, so matching both
    // code and tag tells the two apart.
    EXPECT_EQ(r->tag, dev.last_tag());
}

INSTANTIATE_TEST_SUITE_P(Launches, Announcement,
                         ::testing::Values(launch_case{"native_7", "-7", false, 7},
                                           launch_case{"native_255", "-255", false, 255},
                                           launch_case{"native_1", "-1", false, 1}, launch_case{"usb_7", "7", true, 7},
                                           launch_case{"usb_0", "0", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses spawn and accept_control instead of start, which would read the announcement and leave no
// raw bytes to compare.
TEST(AnnouncementBytes, ExactBytesOnTheNativeSocket)
{
    Device dev(native_launch("-7"));
    ASSERT_TRUE(dev.spawn());
    ASSERT_TRUE(dev.accept_control(30s));
    bytes got;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        std::uint8_t b[6];
        // Asks for just the bytes still missing, so the read stays inside b and leaves later
        // frames in the socket. MSG_DONTWAIT keeps a silent device from blocking the loop past its
        // deadline.
        ssize_t n = recv(dev.control().fd(), b, 6 - got.size(), MSG_DONTWAIT);
        if (n > 0)
            got.insert(got.end(), b, b + n);
        else
            std::this_thread::sleep_for(5ms);
    }
    // Code 0x66, tag 7, a little-endian length of 1, the single payload byte 0x01, then the
    // trailer 0xAA.
    EXPECT_EQ(got, (bytes{0x66, 0x07, 0x01, 0x00, 0x01, 0xAA}));
}

// --- errors ---------------------------------------------------------------

class Native : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dev.start());
        clear_errors(dev);
    }
    // googletest builds a new fixture for each test, so each one gets its own child process and no
    // setting carries over.
    Device dev{native_launch()};
};

TEST_F(Native, UnknownCommandIsRefusedAndQueuedWithItsStamp)
{
    // Has to be taken before the request, since the stamp holds the length of the reply that came
    // before the refused one.
    auto before = dev.last_reply_length();
    auto r = dev.command(0x20);
    ASSERT_TRUE(r);
    auto tag = dev.last_tag();
    EXPECT_EQ(r->code, 0x7F);
    EXPECT_EQ(r->tag, tag);
    EXPECT_TRUE(r->payload.empty());
    auto expected = stamp(0x20, tag, before) + "USBctrlExecute : Command not supported";
    EXPECT_EQ(read_errors(dev), std::vector<std::string>{expected});
}

TEST_F(Native, ReadErrorsCountsDownOldestFirst)
{
    std::vector<std::string> expected;
    // Sends a request that must be refused and records the text it should queue. The expected
    // stamp is built at once, while last_tag still belongs to this request.
    auto fail = [&](std::uint8_t code, const bytes& payload, const char* text) {
        auto before = dev.last_reply_length();
        auto r = dev.command(code, payload);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->code, 0x7F);
        expected.push_back(stamp(code, dev.last_tag(), before) + text);
    };
    fail(0x20, {}, "USBctrlExecute : Command not supported");
    fail(0x21, {1, 2, 3}, "DoEnvMsgPeriod : Incorrect payload length");
    fail(0x22, le32(1001), "DoEnvMsgPeriod : Invalid message period");

    // The count is what remains after the returned message is taken out. With three queued, the
    // first reply says 2 and carries expected[0], the oldest; the last says 0 and carries
    // expected[2].
    for (std::uint32_t remaining : {2u, 1u, 0u}) {
        auto r = dev.command(0xF3);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->code, 0xF3);
        ASSERT_GE(r->payload.size(), 5u);
        EXPECT_EQ(get_le32(r->payload), remaining);
        EXPECT_EQ(text_of(r->payload, 4), expected[2 - remaining]);
        // Four bytes of count, the text, and its NUL.
        EXPECT_EQ(r->payload.size(), 4 + expected[2 - remaining].size() + 1);
    }
    auto r = dev.command(0xF3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xF3);
    // An empty queue is not an error: the reply keeps code 0xF3 and has no payload at all, which
    // sets it apart from a count of 0 followed by the last text.
    EXPECT_TRUE(r->payload.empty());
}

TEST_F(Native, ClearErrorsEmptiesTheQueue)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(dev.command(0x20));
    auto r = dev.command(0x74);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x74);
    EXPECT_TRUE(r->payload.empty());
    EXPECT_TRUE(read_errors(dev).empty());

    // A clear request with a payload is refused, and the refusal itself becomes a queued message.
    auto before = dev.last_reply_length();
    r = dev.command(0x74, bytes{0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x7F);
    auto expected = stamp(0x74, dev.last_tag(), before) + "DoClearErrors : Incorrect payload length";
    EXPECT_EQ(read_errors(dev), std::vector<std::string>{expected});
}

TEST_F(Native, ReadErrorsWithAPayloadFails)
{
    auto before = dev.last_reply_length();
    auto r = dev.command(0xF3, bytes{0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x7F);
    auto expected = stamp(0xF3, dev.last_tag(), before) + "DoReadErrors : Incorrect payload length";
    EXPECT_EQ(read_errors(dev), std::vector<std::string>{expected});
}

// --- report periods -------------------------------------------------------

struct period_case {
    const char* name;
    std::uint8_t code;
    bytes payload;
    const char* error; // nullptr: accepted and echoed
};

void PrintTo(const period_case& c, std::ostream* os) { *os << c.name; }

// Native already brings in the googletest base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class Periods : public Native, public ::testing::WithParamInterface<period_case> {};

TEST_P(Periods, LimitsAndEcho)
{
    const auto& c = GetParam();
    // A known period first, so a refused request can be seen to change nothing.
    auto set = dev.command(0x21, le32(300));
    ASSERT_TRUE(set);
    ASSERT_EQ(set->code, 0x21);

    auto before = dev.last_reply_length();
    auto r = dev.command(c.code, c.payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tag, dev.last_tag());
    if (!c.error) {
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->payload, c.payload);
        EXPECT_TRUE(read_errors(dev).empty());
    } else {
        EXPECT_EQ(r->code, 0x7F);
        EXPECT_TRUE(r->payload.empty());
        auto expected = stamp(c.code, dev.last_tag(), before) + c.error;
        EXPECT_EQ(read_errors(dev), std::vector<std::string>{expected});
    }
    auto q = dev.command(0xA1);
    ASSERT_TRUE(q);
    // Just an accepted 0x21 may move the value that 0xA1 reads. For env_0 the query must give 0,
    // while for env_1001 and also for the accepted sample_1000 it must still give the 300 set at
    // the start.
    std::uint32_t expected_env = (c.code == 0x21 && !c.error) ? get_le32(c.payload) : 300;
    EXPECT_EQ(q->payload, le32(expected_env));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Periods,
    ::testing::Values(period_case{"env_1000", 0x21, le32(1000), nullptr}, period_case{"env_0", 0x21, le32(0), nullptr},
                      period_case{"env_1001", 0x21, le32(1001), "DoEnvMsgPeriod : Invalid message period"},
                      period_case{"env_max", 0x21, le32(0xFFFFFFFF), "DoEnvMsgPeriod : Invalid message period"},
                      period_case{"env_3_bytes", 0x21, bytes{1, 0, 0}, "DoEnvMsgPeriod : Incorrect payload length"},
                      period_case{"env_5_bytes", 0x21, bytes{1, 0, 0, 0, 0},
                                  "DoEnvMsgPeriod : Incorrect payload length"},
                      period_case{"sample_1000", 0x22, le32(1000), nullptr},
                      period_case{"sample_1001", 0x22, le32(1001), "DoEnvMsgPeriod : Invalid message period"},
                      period_case{"sample_3_bytes", 0x22, bytes{2, 0, 0}, "DoEnvMsgPeriod : Incorrect payload length"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Native, EnvPeriodQueryIgnoresItsPayload)
{
    ASSERT_TRUE(dev.command(0x21, le32(250)));
    // Seven bytes would be a wrong length for the period setters, but the query answers as if the
    // payload were empty.
    auto r = dev.command(0xA1, bytes(7, 0x5A));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
    EXPECT_EQ(r->payload, le32(250));
    EXPECT_TRUE(read_errors(dev).empty());
}

// --- ending the program ---------------------------------------------------

TEST_F(Native, AppExitWithAPayloadFailsAndQueuesNothing)
{
    auto r = dev.command(0xFE, bytes{1});
    ASSERT_TRUE(r);
    // Unlike the other refusals here, this one sends 0x7F without leaving a text in the error
    // queue.
    EXPECT_EQ(r->code, 0x7F);
    EXPECT_TRUE(read_errors(dev).empty());
    EXPECT_FALSE(dev.wait_exit(0ms)) << "the program still runs";
}

struct ending_case {
    const char* name;
    std::uint8_t code;
    bool usb;
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class Ending : public ::testing::TestWithParam<ending_case> {};

// Over the native stream the command is executed but not answered; over USB
// it is answered. Either way the instrument restarts.
TEST_P(Ending, RestartsTheInstrument)
{
    const auto& c = GetParam();
    Device dev(c.usb ? usb_launch() : native_launch());
    ASSERT_TRUE(dev.start());
    auto r = dev.command(c.code, {}, 20s);
    if (c.usb) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->tag, dev.last_tag());
        EXPECT_TRUE(r->payload.empty());
    } else {
        // The message is evaluated just when the assertion fails, which is when r holds a reply,
        // so the dereference is valid.
        EXPECT_FALSE(r) << "answered with code " << int(r->code);
    }
    // Waiting for the exit status proves that the command ran even on the native stream, where no
    // reply shows it.
    EXPECT_EQ(dev.wait_exit(30s), kRestart);
    if (c.code == 0xFF) {
        EXPECT_NE(dev.output().find("DoReset : received reset command\r"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Ending,
                         ::testing::Values(ending_case{"app_exit_native", 0xFE, false},
                                           ending_case{"reset_native", 0xFF, false},
                                           ending_case{"app_exit_usb", 0xFE, true},
                                           ending_case{"reset_usb", 0xFF, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- framing over the real streams ----------------------------------------

class StreamFraming : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dev.start());
        clear_errors(dev);
    }
    // Leaving the payload out skips that check, while passing bytes{} demands an empty one.
    // Replies are read in stream order, so calls must follow the order in which the frames were
    // sent.
    void expect_reply(std::uint8_t code, std::uint8_t tag, std::optional<bytes> payload = {})
    {
        auto r = dev.read_reply(10s);
        ASSERT_TRUE(r) << "no reply for tag " << int(tag);
        EXPECT_EQ(r->code, code);
        EXPECT_EQ(r->tag, tag);
        EXPECT_TRUE(r->trailer_ok);
        if (payload) {
            EXPECT_EQ(r->payload, *payload);
        }
    }
    // googletest sets the parameter before it constructs the fixture, so GetParam() can be used in
    // a member initializer.
    Device dev{GetParam() ? usb_launch() : native_launch()};
};

TEST_P(StreamFraming, SplitFrameIsHandledOnceComplete)
{
    // Nine bytes in all: a 4-byte header, 4 of payload and the trailer. The pause after each send
    // lets the device see the frame in pieces and makes it keep the partial one between reads.
    auto f = make_frame(0x21, 0x31, le32(123));
    for (auto b : f) {
        ASSERT_TRUE(dev.send_raw(bytes{b}));
        std::this_thread::sleep_for(3ms);
    }
    expect_reply(0x21, 0x31, le32(123));
    // Silence afterwards shows that no fragment was taken for a frame of its own.
    EXPECT_TRUE(dev.control().quiet_for(200ms));
}

TEST_P(StreamFraming, CoalescedFramesAreAllHandledInOrder)
{
    bytes s;
    for (auto f : {make_frame(0x21, 0x41, le32(77)), make_frame(0xA1, 0x42), make_frame(0x20, 0x43),
                   make_frame(0x21, 0x44, le32(78), true)})
        s.insert(s.end(), f.begin(), f.end());
    ASSERT_TRUE(dev.send_raw(s));
    expect_reply(0x21, 0x41, le32(77));
    // The query sits between two period changes. Reading 77, not 78, shows that each frame is
    // carried out before the next one is looked at.
    expect_reply(0xA1, 0x42, le32(77));
    expect_reply(0x7F, 0x43, bytes{});
    // This frame was sent in the extended form, yet its reply is checked just like that of the
    // short form.
    expect_reply(0x21, 0x44, le32(78));
}

TEST_P(StreamFraming, GarbageAndBrokenFramesAreSkipped)
{
    // The frames after the junk use code 0 and tag 0, so no byte of theirs
    // reads as a large length while the parser slides over the junk.
    bytes target = make_frame(0x00, 0x00);
    struct {
        const char* name;
        bytes junk;
    } cases[] = {
        {"three stray bytes", {0x13, 0x37, 0x00}},
        {"bad trailer", {0x21, 0x55, 0x00, 0x00, 0x00}},
        {"oversize extended length",
         [] {
             bytes b{0x21, 0x56, 0xFF, 0xFF, 0x01, 0x00, 0x40, 0x00};
             b.resize(b.size() + 0x4010, 0); // lets the 0x4000 window it leaves behind run out
             return b;
         }()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes s = c.junk;
        s.insert(s.end(), target.begin(), target.end());
        expect_cuts_into(s, {target});
        ASSERT_TRUE(dev.send_raw(s));
        expect_reply(0x7F, 0x00, bytes{});
        EXPECT_TRUE(dev.control().quiet_for(200ms));
    }
    // Only the three target frames ran: the junk executed nothing.
    auto errors = read_errors(dev);
    ASSERT_EQ(errors.size(), 3u);
    for (auto& e : errors)
        EXPECT_EQ(e.substr(8), " : USBctrlExecute : Command not supported");
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamFraming, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "usb" : "native"); });

// The native receive call never asks for more than 0x1FFFFF bytes in all:
// a longer frame reads as a closed peer. The launcher's socket is then
// reconnected and serves again.
TEST_F(Native, FrameBeyondTheNativeLimitClosesTheStream)
{
    bytes big = make_frame(0xA1, 0x61, bytes(0x200000, 0x11), true);
    dev.send_raw(big); // may fail part way: the device closes while we send
    EXPECT_TRUE(dev.control().wait_closed(30s));
    ASSERT_TRUE(dev.accept_control(30s));
    auto r = dev.command(0xA1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
}

// The host goes away while the program still answers it (a PC program
// killed in the middle of its commands; the launcher then drops its side):
// the program closes the stream as if it had read its end, and serves the
// next host, not in its error state.
TEST_F(Native, AHostThatGoesAwayMidReplyLeavesTheProgramWorking)
{
    bytes many;
    for (int i = 0; i < 200; ++i) {
        bytes f = make_frame(0xC0, static_cast<std::uint8_t>(1 + i % 200), {});
        many.insert(many.end(), f.begin(), f.end());
    }
    // Held still until the host has gone: every reply meets a closed peer.
    ASSERT_EQ(::kill(dev.pid(), SIGSTOP), 0);
    ASSERT_TRUE(dev.send_raw(many));
    dev.control().close();
    ASSERT_EQ(::kill(dev.pid(), SIGCONT), 0);
    ASSERT_TRUE(dev.accept_control(30s));
    auto r = dev.command(0xC0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xC0) << "answered from the error state";
    EXPECT_FALSE(dev.wait_for_output("Internal error", 100ms));
}

TEST_F(Native, LargeFrameWithinTheNativeLimit)
{
    // With its header and trailer this frame is 0x100009 bytes. 0xA1 ignores its payload, so size
    // is all that is being tested.
    ASSERT_TRUE(dev.send_raw(make_frame(0xA1, 0x62, bytes(0x100000, 0x22), true)));
    auto r = dev.read_reply(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
    EXPECT_EQ(r->tag, 0x62);
    // No period has been set in this process, so the reply also shows that it starts at 0.
    EXPECT_EQ(r->payload, le32(0));
}

class Usb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dev.start());
        clear_errors(dev);
    }
    Device dev{usb_launch()};
};

TEST_F(Usb, TakesTheLargestFrame)
{
    bytes payload(0x400000, 0x33);
    auto f = make_frame(0xA1, 0x71, payload, true);
    // An 8-byte extended header, 0x400000 of payload and one trailer byte. This is about twice
    // what the native stream accepts, so the native limit does not hold for USB.
    ASSERT_EQ(f.size(), 0x400009u);
    ASSERT_TRUE(dev.send_raw(f));
    auto r = dev.read_reply(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
    EXPECT_EQ(r->tag, 0x71);
}

// --- USB endpoints and the internal-error state ---------------------------

TEST(UsbEndpoints, OpenOnceConfiguredAndCloseWhenUnplugged)
{
    Device dev(usb_launch("9"));
    dev.set_usb_state("not attached");
    // Uses spawn, not start: with the cable out there is no control endpoint yet and so no
    // announcement to wait for.
    ASSERT_TRUE(dev.spawn());
    ASSERT_TRUE(dev.wait_for_output("StreamCask entering main loop", 30s));
    EXPECT_FALSE(dev.accept_control(300ms)) << "opened while not configured";

    dev.set_usb_state("configured");
    ASSERT_TRUE(dev.accept_control(30s));
    auto a = dev.read_reply(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0x66);
    EXPECT_EQ(a->tag, 9);
    Stream data = dev.accept_usb_data(30s);
    EXPECT_TRUE(data.is_open());

    dev.set_usb_state("not attached");
    EXPECT_TRUE(dev.control().wait_closed(30s));

    // Plugged in again: the endpoint reopens, and there is no second announcement.
    dev.set_usb_state("suspended");
    // The suspended state also counts as plugged in: the endpoint opens without waiting for
    // "configured".
    ASSERT_TRUE(dev.accept_control(30s));
    auto r = dev.command(0xA1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xA1);
    EXPECT_EQ(r->tag, dev.last_tag());
}

// Whether the process is stopped (SIGSTOP has taken effect).
bool stopped(pid_t pid)
{
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return false;
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string text(buf, n);
    // The line has the form "pid (name) state ...". The name may itself hold spaces or brackets,
    // so the search starts from the end; the state letter is two characters after the last
    // bracket, as in "42 (a) b) T".
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// Requests waiting on both streams at once: the USB one is served first.
// Each sets the status period; the one served last is what reads back.
TEST(UsbEndpoints, UsbInputIsServedBeforeNativeInput)
{
    Options o = usb_launch("9");
    o.native_too = true;
    Device dev(o);
    ASSERT_TRUE(dev.start());
    Stream native = dev.accept_native(30s);
    ASSERT_TRUE(native.is_open());

    for (int round = 0; round < 3; ++round) {
        // The program cannot read while both requests arrive.
        ASSERT_EQ(kill(dev.pid(), SIGSTOP), 0);
        // SIGSTOP takes effect some time after kill returns, so the requests are held back until
        // the process is seen to be stopped.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!stopped(dev.pid()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(stopped(dev.pid()));
        // The values differ in every round: 2 and 3, then 4 and 5, then 6 and 7. A value left from
        // an earlier round therefore cannot satisfy the check.
        const std::uint32_t by_native = 2 + 2 * unsigned(round), by_usb = 3 + 2 * unsigned(round);
        // The native request is sent first on purpose. Service by arrival would leave the USB
        // value in place; reading back the native value shows that USB went first.
        ASSERT_TRUE(native.send(make_frame(0x21, 0x41, le32(by_native))));
        ASSERT_TRUE(dev.send_raw(make_frame(0x21, 0x42, le32(by_usb))));
        ASSERT_EQ(kill(dev.pid(), SIGCONT), 0);

        auto usb_reply = dev.read_reply(10s);
        auto native_reply = native.read_frame(10s);
        ASSERT_TRUE(usb_reply && native_reply);
        EXPECT_EQ(usb_reply->tag, 0x42);
        EXPECT_EQ(native_reply->tag, 0x41);
        auto now = dev.command(0xA1);
        ASSERT_TRUE(now);
        EXPECT_EQ(get_le32(now->payload), by_native) << "the native request was served first";
    }
}

// Once the host has gone the data endpoint is given up, so that messages
// made while the cable is out wait for the next host instead of being
// written to a dead endpoint and lost.
TEST(UsbEndpoints, DataMadeWhileUnpluggedWaitsForTheNextHost)
{
    Device dev(usb_launch("9"));
    ASSERT_TRUE(dev.start());
    Stream data = dev.accept_usb_data(30s);
    ASSERT_TRUE(data.is_open());
    auto r = dev.command(0x21, le32(1)); // a status report every 100 ms
    ASSERT_TRUE(r);
    // Proves that reports are flowing before the cable is pulled.
    ASSERT_TRUE(data.read_data(10s));

    // Waits that start from this mark ignore anything printed earlier, so they cannot match old
    // output.
    const std::size_t mark = dev.output().size();
    dev.set_usb_state("not attached");
    // The device must have closed its own end before ours goes, or a report written in between
    // could fail and trip the count at the end.
    ASSERT_TRUE(dev.wait_for_output("USB data end-point closed", 30s, mark));
    data.close(); // the old host's end: a write to it would fail
    EXPECT_TRUE(dev.control().wait_closed(30s));
    // Reports go on being made while nobody is there.
    ASSERT_TRUE(dev.wait_for_output("USB has been disconnected", 10s, mark));
    // At one report per 100 ms, about five are made in this time with no host to take them.
    std::this_thread::sleep_for(500ms);

    dev.set_usb_state("configured");
    ASSERT_TRUE(dev.accept_control(30s));
    Stream again = dev.accept_usb_data(30s);
    ASSERT_TRUE(again.is_open());
    for (int i = 0; i < 3; ++i) {
        auto m = again.read_data(10s);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, 0xC1);
        EXPECT_TRUE(m->trailer_ok);
    }
    EXPECT_EQ(dev.count_output("USBdataWrite : failed to write to data end-point"), 0u);
    r = dev.command(0x21, le32(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x21);
}

// A failed reply write on the USB endpoint puts the program in its
// internal-error state: only DoReadErrors and DoReset are served after it.
TEST_F(Usb, WriteFailureEntersTheErrorState)
{
    // Our end stops reading: the device's next write fails with a broken pipe.
    ASSERT_EQ(shutdown(dev.control().fd(), SHUT_RD), 0);
    // The request still gets through, since just our receiving side is shut; it is the reply to it
    // that fails.
    ASSERT_TRUE(dev.send_raw(make_frame(0xA1, 0x10)));
    ASSERT_TRUE(dev.accept_control(30s)) << "the endpoint was not reopened";
    ASSERT_TRUE(dev.wait_for_output("Internal error", 10s));

    auto r = dev.command(0xA1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x7E);
    EXPECT_EQ(r->tag, dev.last_tag());
    EXPECT_TRUE(r->payload.empty());
    // Being one of the two served commands is not enough: with a payload, 0xF3 and 0xFF are
    // refused like the rest, and the reset does not happen.
    r = dev.command(0xF3, bytes{0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x7E);
    r = dev.command(0xFF, bytes{0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x7E);
    // The clear has to be refused too, otherwise the write failure read back below would be gone.
    r = dev.command(0x74);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0x7E);

    // The write failure itself is queued, unstamped, with the system's text.
    r = dev.command(0xF3);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->code, 0xF3);
    // A count of 0 means this was the sole message: the refusals above queued nothing.
    EXPECT_EQ(get_le32(r->payload), 0u);
    EXPECT_EQ(text_of(r->payload, 4), "USBctrlWrite : Error during write : Broken pipe");

    r = dev.command(0xFF);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0xFF);
    EXPECT_EQ(dev.wait_exit(30s), kRestart);
}

TEST(NativeData, ListensOnTheInstrumentsOwnAddress)
{
    Device dev(native_launch());
    ASSERT_TRUE(dev.start());
    Stream data = dev.connect_data(30s);
    EXPECT_TRUE(data.is_open());
    // No output may mention NativeDataListen, so a connection that works while a message was
    // logged about it still fails the test.
    EXPECT_EQ(dev.count_output("NativeDataListen"), 0u);
}

} // namespace
