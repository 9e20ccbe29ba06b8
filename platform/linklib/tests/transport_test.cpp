// The transport library against a small fake instrument on a random
// loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host_testkit/fake_instrument.hpp"
#include "linklib.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The command methods are protected: only command clients call them.
class Client : public TessivTransport {
public:
    explicit Client(TessivTransport t) : TessivTransport(std::move(t)) {}
    using TessivTransport::_asyncCommand;
    using TessivTransport::_command;
};

// Polls every 10 ms. The predicate gets one last call after the deadline, so a condition that came
// true during the final sleep still counts.
template <typename Pred>
bool eventually(Pred p, std::chrono::milliseconds deadline = 10s)
{
    // The steady clock keeps the limit right even if the system time is changed during the test.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

// Collects the outcome of one asynchronous command. The callbacks capture this object by pointer,
// so it must stay in place until one of them has run.
struct Async {
    std::promise<Bytes> reply;
    std::atomic<int> calls{0};
    void start(Client& c, std::uint8_t code, Bytes payload = {})
    {
        c._asyncCommand(
            code, std::move(payload),
            [this](const Bytes& r) {
                // Counted before the promise is fulfilled: a test that has obtained the result
                // from the future is then sure to see this call in the counter.
                ++calls;
                reply.set_value(r);
            },
            [this](std::exception_ptr e) {
                ++calls;
                reply.set_exception(e);
            });
    }
};

TEST(Transport, ReplyCarriesHeaderAndPayload)
{
    fake::Instrument inst;
    // The handler puts the request's tag into the payload as its third byte, so the client side
    // can compare it with the tag in the reply header.
    inst.set_handler([](const fake::Request& r) { return fake::Answer{r.code, {0xDE, 0xAD, r.tag}}; });
    Client c(linklib::connect(inst.address_text()));
    Bytes reply = c._command(0xE8, {});
    // 4 header bytes and 3 payload bytes. The header holds the code, the tag and the payload
    // length with its low byte first, here 3 and 0.
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(reply[0], 0xE8);
    EXPECT_EQ(reply[2], 3);
    EXPECT_EQ(reply[3], 0);
    EXPECT_EQ(reply[4], 0xDE);
    EXPECT_EQ(reply[6], reply[1]) << "the tag travels in the header";
    ASSERT_TRUE(inst.wait_requests(1));
    EXPECT_NE(inst.requests()[0].tag, 0) << "tag 0 is never used: it has no network transaction id";
}

TEST(Transport, LargePayloadUsesExtendedFrame)
{
    fake::Instrument inst;
    Client c(linklib::connect(inst.address_text()));
    // 100000 bytes exceed 65535, the largest length that two bytes can express, so the ordinary
    // header cannot describe this payload.
    Bytes big(100000, 0x5A);
    c._command(0x35, big);
    ASSERT_TRUE(inst.wait_requests(1));
    EXPECT_EQ(inst.requests()[0].payload, big);
}

// Replies are matched by tag, whatever order they come in.
TEST(Transport, RepliesMatchedByTagOutOfOrder)
{
    fake::Instrument inst;
    inst.set_handler([](const fake::Request&) { return std::nullopt; }); // answer by hand
    Client c(linklib::connect(inst.address_text()));
    Async first, second;
    first.start(c, 0x10);
    second.start(c, 0x20);
    // Both requests must have arrived before their tags can be read. Waiting also ensures that two
    // commands are outstanding when the first answer goes out.
    ASSERT_TRUE(inst.wait_requests(2));
    auto req = inst.requests();
    // Answered in reverse order, each with its own payload byte. Matching by arrival order would
    // give the first command the 2.
    inst.reply(0x20, req[1].tag, {2});
    inst.reply(0x10, req[0].tag, {1});
    auto r2 = second.reply.get_future().get();
    auto r1 = first.reply.get_future().get();
    EXPECT_EQ(r1.at(4), 1);
    EXPECT_EQ(r2.at(4), 2);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
}

TEST(Transport, StrayAndLateRepliesAreIgnored)
{
    fake::Instrument inst;
    inst.set_handler([](const fake::Request&) { return std::nullopt; });
    Client c(linklib::connect(inst.address_text()));
    Async a;
    a.start(c, 0x33);
    ASSERT_TRUE(inst.wait_requests(1));
    const auto tag = inst.requests()[0].tag;
    // A frame with another tag, then the real reply.
    inst.reply(0x33, static_cast<std::uint8_t>(tag + 1), {9});
    // TCP keeps the order of the two frames, so the stray one is read first. Had it completed the
    // command, the payload byte checked below would be 9 instead of 7.
    inst.reply(0x33, tag, {7});
    auto r = a.reply.get_future().get();
    EXPECT_EQ(r.at(4), 7);
}

struct RejectCase {
    std::uint8_t reply_code;
    const char* name;
};

// Each case answers a 0xC0 command with a different code. The first two are failure replies and
// the third is simply not the code that was sent; all must surface as the same exception type.
class Rejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejected, ThrowsCmdInvalidResponse)
{
    fake::Instrument inst;
    const auto code = GetParam().reply_code;
    inst.set_handler([code](const fake::Request&) { return fake::Answer{code, {}}; });
    Client c(linklib::connect(inst.address_text()));
    try {
        c._command(0xC0, {});
        FAIL() << "no exception";
    } catch (const CmdInvalidResponse& e) {
        EXPECT_EQ(e.command(), 0xC0);
        EXPECT_EQ(e.replyCode(), code);
    }
    // The connection still works afterwards.
    inst.set_handler({});
    // A rejection ends one command only. Repeating the same code shows that the link was not
    // marked broken and still matches replies.
    EXPECT_NO_THROW(c._command(0xC0, {}));
}

// The generator at the end turns each name field into the test's suffix, so the names must be
// unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, Rejected,
                         ::testing::Values(RejectCase{0x7F, "failed"}, RejectCase{0x7E, "error_state"},
                                           RejectCase{0x42, "other_code"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Transport, NextCommandTimeoutAppliesOnce)
{
    fake::Instrument inst;
    // Atomic because the handler reads it on another thread: the test's own thread is blocked in
    // _command while the fake decides whether to answer.
    std::atomic<bool> silent{true};
    inst.set_handler([&](const fake::Request& r) -> std::optional<fake::Answer> {
        if (silent) return std::nullopt;
        return fake::Answer{r.code, {}};
    });
    Client c(linklib::connect(inst.address_text()));
    // One second keeps the test short. The same figure must appear in the error text checked
    // below.
    c.setNextCommandTimeout(1);
    try {
        c._command(0x65, {0});
        FAIL() << "no timeout";
    } catch (const CmdInvalidResponse&) {
        // Caught ahead of std::runtime_error, so that a rejection cannot pass for the expected
        // timeout in the more general handler.
        FAIL() << "a timeout is not a rejection";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("within 1 s"), std::string::npos) << e.what();
    }
    silent = false;
    EXPECT_NO_THROW(c._command(0xC0, {})) << "a timeout leaves the connection usable";
}

TEST(Transport, BrokenConnectionFailsWaitersAndLaterCommands)
{
    fake::Instrument inst;
    inst.set_handler([](const fake::Request&) { return std::nullopt; });
    Client c(linklib::connect(inst.address_text()));
    Async a, b;
    a.start(c, 0x01);
    b.start(c, 0x02);
    // _command blocks until it is answered, so the synchronous waiter needs a thread of its own
    // while this one drops the connection.
    auto sync = std::async(std::launch::async, [&] { return c._command(0x03, {}); });
    // All three commands have to be outstanding before the drop. Otherwise one of them might fail
    // while being sent, which is the case tested further down.
    ASSERT_TRUE(inst.wait_requests(3));
    inst.drop();
    EXPECT_THROW(a.reply.get_future().get(), std::runtime_error);
    EXPECT_THROW(b.reply.get_future().get(), std::runtime_error);
    try {
        sync.get();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("lost"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(c.broken());
    // On a broken link the synchronous call throws, while the asynchronous one below reports
    // through its error callback and must do so exactly once.
    EXPECT_THROW(c._command(0x04, {}), std::runtime_error);
    Async later;
    later.start(c, 0x05);
    EXPECT_THROW(later.reply.get_future().get(), std::runtime_error);
    EXPECT_EQ(later.calls, 1);
}

TEST(Transport, CopiesShareOneConnectionAndANewOneAfterBreak)
{
    fake::Instrument inst;
    Client a(linklib::connect(inst.address_text()));
    Client b(linklib::connect(inst.address_text()));
    TessivTransport copy = a;
    a._command(0x01, {});
    b._command(0x02, {});
    // Two connects and a copy, but one accepted connection: the second connect found the link that
    // the first one had opened.
    EXPECT_EQ(inst.accepted(), 1);
    inst.drop();
    // The wait matters because a, b and copy still hold the old link. Connecting before the loss
    // is noticed would return that link again instead of opening a new one.
    ASSERT_TRUE(eventually([&] { return a.broken(); }));
    Client fresh(linklib::connect(inst.address_text()));
    EXPECT_NO_THROW(fresh._command(0x03, {}));
    EXPECT_EQ(inst.accepted(), 2);
}

TEST(Transport, DroppingLastHandleInsideCallbackIsSafe)
{
    fake::Instrument inst;
    std::promise<void> done;
    {
        auto holder = std::make_shared<Client>(linklib::connect(inst.address_text()));
        // The success callback owns a copy of holder, which keeps the client alive after the block
        // ends. The lambda is mutable so that it may reset that copy.
        holder->_asyncCommand(
            0xC0, {},
            [holder, &done](const Bytes&) mutable {
                holder.reset(); // the last handle goes on the callback thread
                done.set_value();
            },
            [](std::exception_ptr) {});
    }
    // If tearing down the link on its own callback thread hung, the promise would stay unset. The
    // limited wait turns that into a failed expectation instead of an endless get().
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Transport, ConnectRefusedThrows)
{
    // Nothing listens on this address.
    EXPECT_THROW(linklib::connect(wire::format_ipv4(fake::random_loopback())), std::runtime_error);
}

// ---- data channel -----------------------------------------------------------------

struct DataSink {
    // Guards messages, which the link's data thread fills while the test thread reads them.
    std::mutex m;
    std::vector<Bytes> messages;
    void attach(TessivTransport& t, bool trailer = false)
    {
        t.setDataCallback(
            [this](Bytes msg) {
                std::lock_guard lock(m);
                messages.push_back(std::move(msg));
            },
            trailer);
    }
    std::size_t count()
    {
        std::lock_guard lock(m);
        return messages.size();
    }
};

// Runs the launch of a device program against the fake: the reply to 0x66.
void launch(fake::Instrument& inst, Client& c)
{
    inst.set_handler([](const fake::Request& r) -> std::optional<fake::Answer> {
        // This reply is what makes the link start connecting its data channel. Other codes are
        // echoed with an empty payload, so later commands succeed too.
        if (r.code == 0x66) return fake::Answer{0x66, {0x01}};
        return fake::Answer{r.code, {}};
    });
    c._command(0x66, {});
}

TEST(DataChannel, RetriesUntilTheProgramListensThenOneMessagePerCallback)
{
    fake::Instrument inst;
    Client c(linklib::connect(inst.address_text()));
    DataSink sink;
    sink.attach(c);
    launch(inst, c);
    std::this_thread::sleep_for(300ms); // the port is not open yet: the library keeps trying
    inst.open_data_port();
    ASSERT_TRUE(eventually([&] { return inst.data_connected(); }));

    auto m1 = fake::Instrument::data_message(0xC1, Bytes(40, 1));
    auto m2 = fake::Instrument::data_message(0xA2, {});
    auto m3 = fake::Instrument::data_message(0x10, Bytes(4096, 3));
    Bytes all = m1;
    all.insert(all.end(), m2.begin(), m2.end());
    all.insert(all.end(), m3.begin(), m3.begin() + 100);
    // TCP carries bytes, not messages, so one read may hold several messages or part of one. The
    // reader has to find the boundaries itself and keep the first 100 bytes of m3 until the rest
    // arrives.
    inst.send_data(all); // two whole messages and the start of a third
    inst.send_data(Bytes(m3.begin() + 100, m3.end()));
    ASSERT_TRUE(eventually([&] { return sink.count() == 3; }));
    // Taken only after the polling is over: count() locks the same non-recursive mutex, so holding
    // it during the wait would deadlock.
    std::lock_guard lock(sink.m);
    EXPECT_EQ(sink.messages[0], Bytes(m1.begin(), m1.end() - 4)) << "header and payload, no trailer";
    EXPECT_EQ(sink.messages[1], Bytes(m2.begin(), m2.end() - 4));
    EXPECT_EQ(sink.messages[2], Bytes(m3.begin(), m3.end() - 4));
}

// The program writes nothing to a host that has not connected its data
// stream yet: a command sent once the program runs (whose answer may come
// on the data channel) waits until the stream is connected.
TEST(DataChannel, ACommandAfterTheStartWaitsForTheDataStream)
{
    fake::Instrument inst;
    Client c(linklib::connect(inst.address_text()));
    launch(inst, c);
    // Runs on its own thread because the call is expected to block until the data port opens.
    auto sent = std::async(std::launch::async, [&] { c._command(0x37, {}); });
    // Gives a command that was wrongly sent at once time to reach the fake, so that the check
    // below can catch it.
    std::this_thread::sleep_for(300ms); // the port is not open yet
    for (const auto& r : inst.requests())
        EXPECT_NE(r.code, 0x37) << "sent before the data stream was connected";
    inst.open_data_port();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return inst.data_connected(); }));
    ASSERT_EQ(inst.requests().back().code, 0x37);
}

TEST(DataChannel, TrailerFlagKeepsTheWholeMessage)
{
    fake::Instrument inst;
    inst.open_data_port();
    Client c(linklib::connect(inst.address_text()));
    DataSink sink;
    sink.attach(c, true);
    launch(inst, c);
    ASSERT_TRUE(eventually([&] { return inst.data_connected(); }));
    // Compared whole further down, including the 4 trailer bytes that the default delivery strips.
    auto m = fake::Instrument::data_message(0xC3, {12});
    inst.send_data(m);
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
    std::lock_guard lock(sink.m);
    EXPECT_EQ(sink.messages[0], m);
}

TEST(DataChannel, NotOpenedWhileNoProgramRuns)
{
    fake::Instrument inst;
    inst.open_data_port();
    inst.set_handler([](const fake::Request& r) { return fake::Answer{r.code, Bytes(24, 0)}; }); // app 0
    Client c(linklib::connect(inst.address_text()));
    c._command(0xC0, {});
    // The absence of a connection cannot be polled for. The port is already open, so a link that
    // wanted the data channel could connect within this time.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(inst.data_connected());
}

TEST(DataChannel, FeaturesOfARunningProgramOpenIt)
{
    fake::Instrument inst;
    inst.open_data_port();
    inst.set_handler([](const fake::Request& r) {
        Bytes p(24, 0);
        // The first payload byte is the only difference from the reply in the previous test: 0
        // leaves the data channel closed, a non-zero value opens it.
        p[0] = 22;
        return fake::Answer{r.code, p};
    });
    Client c(linklib::connect(inst.address_text()));
    c._command(0xC0, {});
    EXPECT_TRUE(eventually([&] { return inst.data_connected(); }));
}

TEST(DataChannel, EmptyCallbackStopsDelivery)
{
    fake::Instrument inst;
    inst.open_data_port();
    Client c(linklib::connect(inst.address_text()));
    DataSink sink;
    sink.attach(c);
    launch(inst, c);
    ASSERT_TRUE(eventually([&] { return inst.data_connected(); }));
    inst.send_data(fake::Instrument::data_message(0xA1, {}));
    // Delivery must be seen to work first; otherwise a count that stays put after the callback is
    // removed would prove nothing.
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
    c.setDataCallback({}, false);
    inst.send_data(fake::Instrument::data_message(0xA1, {}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), 1u);
}

TEST(DataChannel, CallbackMayDropTheLastHandle)
{
    fake::Instrument inst;
    inst.open_data_port();
    std::promise<void> dropped;
    {
        // Two levels of pointer let the callback drop the client without being mutable: it resets
        // the inner pointer through the outer one. After the block, the callback stored in the
        // link holds the client, which in turn holds the link, and only that reset breaks the
        // cycle.
        auto holder = std::make_shared<std::shared_ptr<Client>>(std::make_shared<Client>(linklib::connect(inst.address_text())));
        Client& c = **holder;
        c.setDataCallback(
            [holder, &dropped](Bytes) {
                // A further message could still be delivered after the reset. It must not reach
                // set_value again, which throws on a second call.
                if (!*holder) return;
                holder->reset(); // the last handle goes on the data thread
                dropped.set_value();
            },
            false);
        launch(inst, c);
    }
    ASSERT_TRUE(eventually([&] { return inst.data_connected(); }));
    inst.send_data(fake::Instrument::data_message(0xA1, {}));
    EXPECT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
