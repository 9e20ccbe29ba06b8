// The transport library against a small fake instrument on a random
// loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host/testkit/fake_instrument.hpp"
#include "linklib/linklib.hpp"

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

// Checks the condition every 10 ms and returns as soon as it holds, so a generous deadline costs
// time only when a test fails.
template <typename Pred> bool eventually(Pred p, std::chrono::milliseconds deadline = 10s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check, for a condition that came true during the final sleep.
    return p();
}

// Starts an asynchronous command and turns its outcome into a future: the reply as the value, a
// failure as the exception. The callbacks capture `this`, so the object has to stay in place until
// one of them has run. Its future can be fetched only once.
struct Async {
    std::promise<Bytes> reply;
    std::atomic<int> calls{0};
    void start(Client& c, std::uint8_t code, Bytes payload = {})
    {
        c._asyncCommand(
            code, std::move(payload),
            [this](const Bytes& r) {
                // Counted before the promise is set, so a test that has waited on the future sees
                // this call in the count.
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
    inst.set_handler([](const fake::Request& r) { return fake::Answer{r.code, {0xDE, 0xAD, r.tag}}; });
    Client c(linklib::connect(inst.address_text()));
    Bytes reply = c._command(0xE8, {});
    // Four header bytes (code, tag, and the length with its low byte first: 3, 0) and the three
    // payload bytes.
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
    // 100000 bytes are more than the 65535 that the two length bytes of a plain header can
    // express.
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
    // Started one after the other on the same thread; the test relies on this order when it takes
    // req[0] for the first command and req[1] for the second.
    first.start(c, 0x10);
    second.start(c, 0x20);
    ASSERT_TRUE(inst.wait_requests(2));
    auto req = inst.requests();
    // The second command is answered first. Each payload names its command, so a reply matched by
    // order of arrival would show up as swapped values.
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
    // This is the only command in flight, so the next tag belongs to nobody. The cast wraps 255 to
    // 0.
    const auto tag = inst.requests()[0].tag;
    // A frame with another tag, then the real reply.
    inst.reply(0x33, static_cast<std::uint8_t>(tag + 1), {9});
    // Had the stray frame been taken for the answer, the payload byte would be 9 and not 7.
    inst.reply(0x33, tag, {7});
    auto r = a.reply.get_future().get();
    EXPECT_EQ(r.at(4), 7);
}

// ---- who reads the replies ----------------------------------------------------------
// A thread waiting for its reply reads the control stream itself while no
// other thread does; whatever it finds there it hands to whom it belongs.

// The requests the fake has seen, by code.
std::uint8_t tag_of(fake::Instrument& inst, std::uint8_t code)
{
    for (const auto& r : inst.requests())
        if (r.code == code) return r.tag;
    ADD_FAILURE() << "no request " << int(code);
    // ADD_FAILURE doesn't end the test, so a value is still needed; 0 can't be mistaken for a real
    // tag, as the library never uses it.
    return 0;
}

// Two threads wait at once; the reply of the one that came second arrives
// first, so whichever of them reads the stream finds the other's reply.
TEST(Transport, WaitingCallersGetTheirOwnRepliesInAnyOrder)
{
    fake::Instrument inst;
    inst.set_handler([](const fake::Request&) { return std::nullopt; });
    Client c(linklib::connect(inst.address_text()));
    // Each thread on a copy of the handle, as the PC programs do it.
    auto first = std::async(std::launch::async, [own = c]() mutable { return own._command(0x11, {}); });
    // Waiting here makes sure that the first command is under way before the second thread starts.
    ASSERT_TRUE(inst.wait_requests(1));
    auto second = std::async(std::launch::async, [own = c]() mutable { return own._command(0x22, {}); });
    ASSERT_TRUE(inst.wait_requests(2));
    inst.reply(0x22, tag_of(inst, 0x22), {2});
    // The first command has no answer yet at this point. The second caller must get its reply and
    // return all the same, even if it was the first caller's thread that read it from the stream.
    EXPECT_EQ(second.get().at(4), 2);
    inst.reply(0x11, tag_of(inst, 0x11), {1});
    EXPECT_EQ(first.get().at(4), 1);
}

// An asynchronous command's reply, read by a thread waiting for its own,
// still reaches its callback once, on the link's callback thread; before or
// after the waiting thread's own reply.
class ReadByAWaiter : public ::testing::TestWithParam<bool> {};

// Sends the replies to an asynchronous and a synchronous command together, in the order the
// parameter gives. The waiting caller must get its own reply, and the other must reach its
// callback once, on a thread that is not the caller's.
TEST_P(ReadByAWaiter, AsyncReplyGoesToItsCallback)
{
    const bool async_first = GetParam();
    fake::Instrument inst;
    inst.set_handler([](const fake::Request&) { return std::nullopt; });
    Client c(linklib::connect(inst.address_text()));
    std::promise<std::thread::id> callback_thread;
    std::atomic<int> calls{0};
    c._asyncCommand(
        0x33, {},
        [&](const Bytes& r) {
            ++calls;
            EXPECT_EQ(r.at(4), 3);
            callback_thread.set_value(std::this_thread::get_id());
        },
        [&](std::exception_ptr) {
            ++calls;
            // A default thread id belongs to no running thread, so it serves as the mark for a
            // failed command and also releases the wait below.
            callback_thread.set_value({});
        });
    ASSERT_TRUE(inst.wait_requests(1));
    std::thread::id waiter;
    auto sync = std::async(std::launch::async, [&, own = c]() mutable {
        // Written on the waiting thread before its command; the test reads it only after
        // sync.get(), which orders the two accesses.
        waiter = std::this_thread::get_id();
        return own._command(0x44, {});
    });
    ASSERT_TRUE(inst.wait_requests(2));
    // Both replies in one write: one read finds them together.
    Bytes both = wire::encode_frame(0x44, tag_of(inst, 0x44), Bytes{4});
    Bytes async_reply = wire::encode_frame(0x33, tag_of(inst, 0x33), Bytes{3});
    // Inserting at the beginning puts the asynchronous reply in front, inserting at the end puts
    // it behind the synchronous one.
    both.insert(async_first ? both.begin() : both.end(), async_reply.begin(), async_reply.end());
    inst.send_control(both);
    EXPECT_EQ(sync.get().at(4), 4);
    auto on = callback_thread.get_future();
    // Waits with a limit, so that a callback that is never called fails the test and doesn't hang
    // it.
    ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
    const std::thread::id id = on.get();
    EXPECT_NE(id, std::thread::id{}) << "the async command failed";
    EXPECT_NE(id, waiter) << "user callbacks run on the link's callback thread";
    EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Order, ReadByAWaiter, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "async_first" : "sync_first"; });

// A reply cut in pieces across reads is put together by whichever thread
// reads next.
TEST(Transport, ReplyInPiecesIsPutTogether)
{
    fake::Instrument inst;
    inst.set_handler([](const fake::Request&) { return std::nullopt; });
    Client c(linklib::connect(inst.address_text()));
    auto sync = std::async(std::launch::async, [own = c]() mutable { return own._command(0x55, {}); });
    ASSERT_TRUE(inst.wait_requests(1));
    const Bytes frame = wire::encode_frame(0x55, inst.requests()[0].tag, Bytes{1, 2, 3, 4, 5, 6});
    // The frame has 4 header bytes, 6 of payload and 1 closing byte, 11 in all, so it goes out as
    // 3, 3, 3 and 2. The first cut falls inside the header, before the length is complete.
    for (std::size_t at = 0; at < frame.size(); at += 3)
        inst.send_control(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                frame.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3, frame.size()))));
    // The caller gets the frame without its closing byte.
    EXPECT_EQ(sync.get(), Bytes(frame.begin(), frame.end() - 1));
}

// Many threads, each with sync commands in a row, and async commands among
// them, all in flight on one connection: every command gets its own answer,
// exactly once.
TEST(Transport, ManyCommandsInFlightEachGetTheirOwnAnswer)
{
    fake::Instrument inst;
    // The answer carries the request's payload back.
    inst.set_handler([](const fake::Request& r) { return fake::Answer{r.code, r.payload}; });
    Client c(linklib::connect(inst.address_text()));
    // 4 threads with 200 commands each make 800. Every fourth one is asynchronous, 50 per thread
    // and 200 in total, which is the kThreads * kEach / 4 below.
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> wrong{0}, async_done{0}, async_calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, own = c]() mutable {
            for (int i = 0; i < kEach; ++i) {
                // Thread number and loop index together are unique for each command, and both fit
                // in a byte, so an echoed payload shows whose answer it is. kEach must not exceed
                // 256 or payloads would repeat.
                const Bytes mine{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
                if (i % 4 == 0) {
                    own._asyncCommand(
                        0x60, mine,
                        [&, mine](const Bytes& r) {
                            // async_calls counts successes and failures alike, async_done only
                            // successes. A callback run twice would push async_calls past 200.
                            ++async_calls;
                            if (Bytes(r.begin() + 4, r.end()) != mine) ++wrong;
                            ++async_done;
                        },
                        [&](std::exception_ptr) {
                            ++async_calls;
                            ++wrong;
                        });
                    continue;
                }
                const Bytes r = own._command(0x61, mine);
                // The payload starts after the 4 header bytes.
                if (Bytes(r.begin() + 4, r.end()) != mine) ++wrong;
            }
        });
    }
    // The joins cover only the synchronous commands; asynchronous ones may still be waiting for
    // their answers, hence the wait that follows.
    for (auto& th : threads) th.join();
    EXPECT_TRUE(eventually([&] { return async_done == kThreads * kEach / 4; }));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(async_calls, kThreads * kEach / 4);
}

struct RejectCase {
    std::uint8_t reply_code;
    const char* name;
};

class Rejected : public ::testing::TestWithParam<RejectCase> {};

// Sends 0xC0 and has the fake answer with another code. The exception must carry both the command
// that was sent and the code that came back, and the refusal must not harm the connection.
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
    // With the handler removed, the fake falls back to its own default answer, which the library
    // accepts.
    EXPECT_NO_THROW(c._command(0xC0, {}));
}

INSTANTIATE_TEST_SUITE_P(Codes, Rejected,
                         ::testing::Values(RejectCase{0x7F, "failed"}, RejectCase{0x7E, "error_state"},
                                           RejectCase{0x42, "other_code"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fake stays silent until the flag is cleared, so the first command can end only through its
// timeout of 1 second. The next one is answered and must succeed on the same connection.
TEST(Transport, NextCommandTimeoutAppliesOnce)
{
    fake::Instrument inst;
    std::atomic<bool> silent{true};
    inst.set_handler([&](const fake::Request& r) -> std::optional<fake::Answer> {
        if (silent) return std::nullopt;
        return fake::Answer{r.code, {}};
    });
    Client c(linklib::connect(inst.address_text()));
    c.setNextCommandTimeout(1);
    try {
        c._command(0x65, {0});
        FAIL() << "no timeout";
    } catch (const CmdInvalidResponse&) {
        // The first matching handler wins, so a rejection ends up here even if its type is also a
        // runtime_error.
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
    auto sync = std::async(std::launch::async, [&] { return c._command(0x03, {}); });
    // All three commands must have reached the fake before the drop. Otherwise one of them could
    // fail while being sent, and not while waiting for its reply.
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
    EXPECT_THROW(c._command(0x04, {}), std::runtime_error);
    Async later;
    // On a broken connection the asynchronous call itself doesn't throw; the failure arrives
    // through the error callback, and exactly once.
    later.start(c, 0x05);
    EXPECT_THROW(later.reply.get_future().get(), std::runtime_error);
    EXPECT_EQ(later.calls, 1);
}

// Two separate connect() calls to one address and a copied handle lead to a single accepted
// connection. Once that has broken, connect() must open a new one, although the old handles still
// exist.
TEST(Transport, CopiesShareOneConnectionAndANewOneAfterBreak)
{
    fake::Instrument inst;
    Client a(linklib::connect(inst.address_text()));
    Client b(linklib::connect(inst.address_text()));
    TessivTransport copy = a;
    a._command(0x01, {});
    b._command(0x02, {});
    EXPECT_EQ(inst.accepted(), 1);
    inst.drop();
    // The library notices the drop with a delay. Connecting before it has done so could hand out
    // the old connection again.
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
        // The callback captures a share of the client, so the client can outlive this block while
        // the reply is on its way.
        auto holder = std::make_shared<Client>(linklib::connect(inst.address_text()));
        holder->_asyncCommand(
            0xC0, {},
            [holder, &done](const Bytes&) mutable {
                holder.reset(); // the last handle goes on the callback thread
                done.set_value();
            },
            [](std::exception_ptr) {});
    }
    // The promise is set only after the reset has returned, so a teardown that blocks on its own
    // thread shows up as a timeout here.
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Transport, ConnectRefusedThrows)
{
    // Nothing listens on this address.
    EXPECT_THROW(linklib::connect(wire::format_ipv4(fake::random_loopback())), std::runtime_error);
}

// ---- data channel -----------------------------------------------------------------

struct DataSink {
    // Guards `messages`, which the library's data thread fills while the test reads it.
    std::mutex m;
    std::vector<Bytes> messages;
    // Collects each message in the order of delivery. With `trailer` false a message arrives
    // without its last four bytes, with true it arrives whole.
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
    // Replaces any handler set before. 0x66 is answered with the payload byte 0x01, any other code
    // with an empty payload.
    inst.set_handler([](const fake::Request& r) -> std::optional<fake::Answer> {
        if (r.code == 0x66) return fake::Answer{0x66, {0x01}};
        return fake::Answer{r.code, {}};
    });
    // Returns once the reply is in; from then on the library tries to connect the data stream.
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
    // With 4096 payload bytes, header and trailer this message has 4104 bytes; the first 100
    // travel with the two before it and the other 4004 follow in a second write.
    auto m3 = fake::Instrument::data_message(0x10, Bytes(4096, 3));
    Bytes all = m1;
    all.insert(all.end(), m2.begin(), m2.end());
    all.insert(all.end(), m3.begin(), m3.begin() + 100);
    inst.send_data(all); // two whole messages and the start of a third
    inst.send_data(Bytes(m3.begin() + 100, m3.end()));
    ASSERT_TRUE(eventually([&] { return sink.count() == 3; }));
    std::lock_guard lock(sink.m);
    EXPECT_EQ(sink.messages[0], Bytes(m1.begin(), m1.end() - 4)) << "header and payload, no trailer";
    // A message without payload is still delivered, as its header alone.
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
    // Runs on a thread of its own, because the command is expected to block until the port opens.
    auto sent = std::async(std::launch::async, [&] { c._command(0x37, {}); });
    std::this_thread::sleep_for(300ms); // the port is not open yet
    for (const auto& r : inst.requests()) EXPECT_NE(r.code, 0x37) << "sent before the data stream was connected";
    inst.open_data_port();
    // Opening the port must release the command; the check of the last request below shows that it
    // was held back and then sent, not dropped.
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return inst.data_connected(); }));
    ASSERT_EQ(inst.requests().back().code, 0x37);
}

TEST(DataChannel, TrailerFlagKeepsTheWholeMessage)
{
    fake::Instrument inst;
    // Open before the launch, so the first attempt to connect can already succeed.
    inst.open_data_port();
    Client c(linklib::connect(inst.address_text()));
    DataSink sink;
    sink.attach(c, true);
    launch(inst, c);
    ASSERT_TRUE(eventually([&] { return inst.data_connected(); }));
    auto m = fake::Instrument::data_message(0xC3, {12});
    inst.send_data(m);
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
    std::lock_guard lock(sink.m);
    // The same bytes that were sent, with the four trailer bytes at the end.
    EXPECT_EQ(sink.messages[0], m);
}

TEST(DataChannel, NotOpenedWhileNoProgramRuns)
{
    fake::Instrument inst;
    inst.open_data_port();
    inst.set_handler([](const fake::Request& r) { return fake::Answer{r.code, Bytes(24, 0)}; }); // app 0
    Client c(linklib::connect(inst.address_text()));
    c._command(0xC0, {});
    // That no connection comes can only be checked by giving it time to appear; the port is open,
    // so nothing on the fake's side prevents it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(inst.data_connected());
}

// No 0x66 is sent here. The reply to 0xC0 has 22 in its first payload byte where the test before
// had 0, and a value other than 0 there is enough to make the library open the data stream.
TEST(DataChannel, FeaturesOfARunningProgramOpenIt)
{
    fake::Instrument inst;
    inst.open_data_port();
    inst.set_handler([](const fake::Request& r) {
        Bytes p(24, 0);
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
    // The first message proves that delivery works, so that the silence after the callback is
    // removed means something.
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
    c.setDataCallback({}, false);
    inst.send_data(fake::Instrument::data_message(0xA1, {}));
    // Gives the second message time to arrive wrongly; the count has to stay at 1.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), 1u);
}

TEST(DataChannel, CallbackMayDropTheLastHandle)
{
    fake::Instrument inst;
    inst.open_data_port();
    std::promise<void> dropped;
    {
        // Two levels of shared_ptr: the test and the callback share the outer one, and so see the
        // same inner pointer to the client. The client's callback in turn holds `holder`, a cycle
        // that keeps the client alive after this block until the callback breaks it.
        auto holder =
            std::make_shared<std::shared_ptr<Client>>(std::make_shared<Client>(linklib::connect(inst.address_text())));
        Client& c = **holder;
        c.setDataCallback(
            [holder, &dropped](Bytes) {
                // The inner pointer is empty after the first message; a further call must not set
                // the promise again, which would throw.
                if (!*holder) return;
                holder->reset(); // the last handle goes on the data thread
                dropped.set_value();
            },
            false);
        launch(inst, c);
    }
    ASSERT_TRUE(eventually([&] { return inst.data_connected(); }));
    inst.send_data(fake::Instrument::data_message(0xA1, {}));
    // The promise is set after the reset, so this also shows that the client can be torn down from
    // within its own callback without blocking.
    EXPECT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
