// The dispatcher in-process: replies are built in tx_buffer with no stream
// open (interface 0), against a private error queue.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <mqueue.h>
#include <unistd.h>

#include "protocol/commands.hpp"
#include "protocol/control.hpp"
#include "queues/data.hpp"
#include "queues/msgque.hpp"
#include "runtime/app.hpp"
#include "runtime/flash.hpp"
#include "testkit/device.hpp"

namespace {

using tessiv::testkit::bytes;
using tessiv::testkit::make_frame;

struct reply {
    std::uint8_t code, tag;
    std::uint16_t length;
    bytes payload;
};

// The dispatcher works on process-wide state: ErrQue, interface, IntErr and AppExit. SetUp puts in
// a private queue and known values, and TearDown puts the old queue back and clears the flags, so
// one test's state does not decide the next.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time apart, and O_EXCL makes a
        // clash fail instead of sharing a queue.
        std::string name = "/tessiv-dispatch-" + std::to_string(getpid());
        mq_attr attr{};
        attr.mq_maxmsg = 8; // within the default system limit of 10
        attr.mq_msgsize = kErrQueMessageSize;
        queue_ = mq_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CREAT | O_EXCL, 0600, &attr);
        ASSERT_NE(queue_, mqd_t(-1)) << std::strerror(errno);
        // The open descriptor keeps the queue alive without its name, so nothing is left in the
        // system even if the test crashes.
        mq_unlink(name.c_str());
        saved_ = ErrQue;
        ErrQue = queue_;
        interface = 0;
        IntErr = false;
    }
    void TearDown() override
    {
        ErrQue = saved_;
        if (queue_ != mqd_t(-1))
            mq_close(queue_);
        IntErr = false;
        AppExit = false;
    }

    // Runs one request frame through the parser and returns the reply header
    // and payload left in tx_buffer.
    reply run(const bytes& frame)
    {
        // The parser works in place and changes the fill count, so it gets a copy and the caller's
        // frame stays intact.
        std::vector<std::uint8_t> buffer(frame.begin(), frame.end());
        std::size_t fill = buffer.size();
        // One whole frame must give the result 1 and leave the buffer empty, so the header in
        // tx_buffer belongs to this request.
        EXPECT_EQ(USBctrlParse(buffer.data(), &fill), 1);
        EXPECT_EQ(fill, 0u);
        // The length is little-endian: bytes 0x34 and 0x12 give 0x1234.
        reply r{tx_buffer[0], tx_buffer[1], std::uint16_t(tx_buffer[2] | tx_buffer[3] << 8), {}};
        r.payload.assign(tx_buffer + 4, tx_buffer + 4 + r.length);
        return r;
    }

    std::vector<std::string> queued()
    {
        std::vector<std::string> texts;
        char message[kErrQueMessageSize];
        // Taking messages removes them, so a second call returns just what was queued since. The
        // queue is non-blocking, so mq_receive returns -1 once it is empty and the loop ends. The
        // buffer must hold the queue's full message size or the call fails.
        while (mq_receive(queue_, message, sizeof message, nullptr) > 0)
            texts.emplace_back(message);
        return texts;
    }

    mqd_t queue_ = mqd_t(-1);
    mqd_t saved_ = mqd_t(-1);
};

TEST_F(Dispatch, UnknownCommandFailsWithAStampedMessage)
{
    tx_buffer[2] = 0x34; // length left from an earlier reply
    tx_buffer[3] = 0x12;
    auto r = run(make_frame(0x20, 0x5A));
    EXPECT_EQ(r.code, COMMAND_FAILED);
    EXPECT_EQ(r.tag, 0x5A);
    EXPECT_EQ(r.length, 0);
    // The stamp still shows the old length 0x1234 although the reply's own length is 0: the
    // message is made before the new length is written.
    EXPECT_EQ(queued(), std::vector<std::string>{"12345A20 : USBctrlExecute : Command not supported"});
}

// One read holding many frames (an upload's writes): each is served in
// order, and the partial frame at the end stays, at the buffer's front.
TEST_F(Dispatch, EveryWholeFrameOfAReadIsServedAndThePartialOneKept)
{
    // Clears the old length so that the first stamp begins with 0000; the later ones do so because
    // each refusal is empty.
    tx_buffer[2] = tx_buffer[3] = 0;
    bytes stream;
    for (std::uint8_t tag = 1; tag <= 6; ++tag) {
        // Payloads grow from 250 to 1500 bytes, so no fixed step through the buffer would find the
        // frames. The six take up 5280 bytes, followed by 50 of the 105 bytes of the seventh.
        const bytes f = make_frame(0x20, tag, bytes(tag * 250u, 0x11));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const bytes next = make_frame(0x20, 7, bytes(100, 0x22));
    stream.insert(stream.end(), next.begin(), next.begin() + 50);
    std::vector<std::uint8_t> buffer(stream.begin(), stream.end());
    std::size_t fill = buffer.size();
    CtrlParseAll(buffer.data(), &fill);
    ASSERT_EQ(fill, 50u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 50, next.begin()));
    std::vector<std::string> want;
    // For tag 3 this gives "00000320": length 0000, tag 03, code 20. Pasting in a decimal tag
    // works for single digits. Six messages also stay within the queue's 8.
    for (int tag = 1; tag <= 6; ++tag)
        want.push_back("00000" + std::to_string(tag) + "20 : USBctrlExecute : Command not supported");
    EXPECT_EQ(queued(), want);
}

TEST_F(Dispatch, ReadErrorsReturnsRemainingCountAndOldestText)
{
    run(make_frame(0x20, 1));
    run(make_frame(0x21, 2, bytes{1, 2, 3}));
    auto r = run(make_frame(0xF3, 3));
    ASSERT_EQ(r.code, 0xF3);
    ASSERT_GE(r.payload.size(), 5u);
    // Two failures were queued and one has just been taken, so one remains.
    EXPECT_EQ(tessiv::testkit::get_le32(r.payload), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload.data() + 4)),
              "00000120 : USBctrlExecute : Command not supported");
    EXPECT_EQ(r.payload.back(), 0) << "the text travels with its NUL";
    EXPECT_EQ(r.length, 4 + std::strlen("00000120 : USBctrlExecute : Command not supported") + 1);
}

TEST_F(Dispatch, ReplyLengthAndPayloadOfAHandler)
{
    auto r = run(make_frame(0x21, 9, tessiv::testkit::le32(1000)));
    EXPECT_EQ(r.code, 0x21);
    EXPECT_EQ(r.tag, 9);
    EXPECT_EQ(r.payload, tessiv::testkit::le32(1000));
    r = run(make_frame(0xA1, 10, bytes(7, 0xEE)));
    EXPECT_EQ(r.code, 0xA1);
    EXPECT_EQ(r.payload, tessiv::testkit::le32(1000));
    // The handler keeps the value in the global EnvPeriod, which is what the query reads.
    EXPECT_EQ(EnvPeriod, 1000u);
}

struct error_state_case {
    const char* name;
    bytes frame;
    std::uint8_t code; // expected reply code
};

void PrintTo(const error_state_case& c, std::ostream* os) { *os << c.name; }

class ErrorState : public Dispatch, public ::testing::WithParamInterface<error_state_case> {};

// Only DoReadErrors and DoReset with a zero length field are served.
TEST_P(ErrorState, OnlyTwoCommandsAreServed)
{
    IntErr = true;
    auto r = run(GetParam().frame);
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.tag, GetParam().frame[1]);
    // The 0xF3 row passes by here: its reply has another code, and the checks below concern
    // refusals.
    if (r.code == ERROR_STATE) {
        EXPECT_EQ(r.length, 0);
        EXPECT_TRUE(queued().empty()) << "a refused command queues nothing";
    }
}

// The extended rows have no payload either, but their length field holds the 0xFFFF marker, not
// zero, so they are refused. A plain 0xFF has its own test below because it also sets AppExit and
// takes the flash lock.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorState,
    ::testing::Values(error_state_case{"unknown", make_frame(0x20, 1), ERROR_STATE},
                      error_state_case{"period", make_frame(0x21, 2, tessiv::testkit::le32(5)), ERROR_STATE},
                      error_state_case{"app_exit", make_frame(0xFE, 3), ERROR_STATE},
                      error_state_case{"read_errors_payload", make_frame(0xF3, 4, bytes{0}), ERROR_STATE},
                      error_state_case{"reset_payload", make_frame(0xFF, 5, bytes{0}), ERROR_STATE},
                      error_state_case{"read_errors_extended", make_frame(0xF3, 6, {}, true), ERROR_STATE},
                      error_state_case{"reset_extended", make_frame(0xFF, 7, {}, true), ERROR_STATE},
                      error_state_case{"read_errors", make_frame(0xF3, 8), 0xF3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, ResetIsServedInTheErrorState)
{
    IntErr = true;
    auto r = run(make_frame(0xFF, 11));
    EXPECT_EQ(r.code, 0xFF);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(AppExit);
    // Asked from another thread: this one is the control thread that holds it.
    bool free = std::async(std::launch::async, [] {
                    // A lock gained here is given back at once, so that a failing check does not
                    // leave the mutex held by a thread that has ended.
                    bool got = flash_mutex.try_lock();
                    if (got)
                        flash_mutex.unlock();
                    return got;
                }).get();
    EXPECT_FALSE(free) << "DoReset keeps the flash lock";
}

TEST_F(Dispatch, AppExitWithPayloadFailsAndQueuesNothing)
{
    auto r = run(make_frame(0xFE, 12, bytes{1}));
    EXPECT_EQ(r.code, COMMAND_FAILED);
    EXPECT_FALSE(AppExit);
    EXPECT_TRUE(queued().empty());
}

// data_msg: what producers put on the wire.
struct layout_case {
    // length is what the producer asks for, size is that rounded up to a multiple of 4, and words
    // is size / 4. A length of 5 gives 8 bytes, or 2 words, while 0 stays 0.
    std::uint32_t length, size, words;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << "length " << c.length; }

class DataMsgLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(DataMsgLayout, HeaderPayloadTrailer)
{
    auto c = GetParam();
    data_msg<char> m(0xC1, c.length);
    EXPECT_EQ(m.size, c.size);
    // The extra 8 bytes are a 4-byte header and a 4-byte trailer.
    EXPECT_EQ(m.wire_size(), c.size + 8);
    auto* wire = reinterpret_cast<const std::uint8_t*>(m.wire());
    std::span<const std::uint8_t> all(wire, m.wire_size());
    // The type is in the top byte and the word count below it, so type 0xC1 with length 5 reads
    // 0xC1000002.
    EXPECT_EQ(tessiv::testkit::get_le32(all), 0xC1000000u | c.words);
    for (std::uint32_t i = 0; i < m.size; ++i)
        ASSERT_EQ(wire[4 + i], 0) << "payload starts zeroed";
    EXPECT_EQ(bytes(wire + 4 + m.size, wire + 8 + m.size), (bytes{0xAA, 0x55, 0xAA, 0x55}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, DataMsgLayout,
                         ::testing::Values(layout_case{5, 8, 2}, layout_case{0, 0, 0}, layout_case{1, 4, 1},
                                           layout_case{4, 4, 1}, layout_case{40, 40, 10},
                                           layout_case{1536, 1536, 384}));

TEST(DataMsg, LengthFiveIsSixteenBytesOnTheWire)
{
    data_msg<char> m(0xA2, 5);
    ASSERT_EQ(m.wire_size(), 16u);
    auto* wire = reinterpret_cast<const std::uint8_t*>(m.wire());
    // The header is little-endian, so the count 2 comes first and the type 0xA2 is the fourth
    // byte. Eight zero bytes of payload and the trailer make up the 16.
    EXPECT_EQ(bytes(wire, wire + 16), (bytes{0x02, 0x00, 0x00, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0x55, 0xAA, 0x55}));
}

} // namespace
