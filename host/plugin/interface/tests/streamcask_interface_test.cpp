/*
 * Checks the PC client at the level of bytes. The first tests pass hand-built messages to the
 * static decoders and encoders, including messages that end too early. The later ones run a client
 * against an in-test instrument whose handler plays the device, then compare the client's result
 * with the recorded requests. A handler has to be set before the command it answers, and tests of
 * callbacks wait on a promise before they look at the outcome. The end of a client's life is
 * tested too, since its destructor may send an exit command that adds to the record.
 */
#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <cstring>
#include <future>

#include "host/testkit/fake_instrument.hpp"
#include "host/testkit/wire_bytes.hpp"
#include "plugin/interface/streamcask_interface.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using StreamCask::Interface;

// Puts the 4-byte header in front of a payload, as the decoders expect a whole message. The length
// is stored low byte first: 84 bytes give 84 and 0, 300 bytes give 44 and 1. Two bytes hold it, so
// a payload must stay below 65536 bytes.
Bytes reply(std::uint8_t code, const Bytes& payload)
{
    Bytes out(4 + payload.size());
    out[0] = code;
    out[1] = 1;
    out[2] = static_cast<std::uint8_t>(payload.size());
    out[3] = static_cast<std::uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

// The protocol's writer (host/testkit/wire_bytes.hpp).
using W = hosttest::WireBytes;

// 24 bytes of metadata, in the order sample count, frequency, sample rate, format, attenuation,
// monitor input. The file info replies start with it, and RequestPayloads expects the same bytes
// inside a create request.
Bytes meta_bytes() { return W().u64(1000).u64(2400000000ull).u32(200000000).u16(2).u8(12).u8(1).b(); }

// Runs f and returns the text of its exception, so one comparison checks both that it threw and
// what it said. Without an exception the result is a text that matches no expected message.
std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The name is 5 bytes long and padded with zeros to 8. The decoder must go by the stored length
// and neither include the padding nor object to it.
TEST(Decode, FileInfoWithPadding)
{
    Bytes p = meta_bytes();
    W w{p};
    // After the metadata come blocks, fragments, smallest fragment, name length and name.
    w.u64(77).u32(3).u32(10).u32(5).str("rec01").u8(0).u8(0).u8(0);
    auto f = Interface::decodeFileInfo(reply(0x33, w.b()));
    EXPECT_EQ(f.meta.nsamples, 1000u);
    EXPECT_EQ(f.meta.freq, 2400000000ull);
    EXPECT_EQ(f.meta.sample_rate, 200000000u);
    EXPECT_EQ(f.meta.format, StreamCaskInterfaceEnums::REAL_12_RAW);
    EXPECT_EQ(f.meta.atten, 12);
    EXPECT_EQ(f.meta.monitor_in, 1);
    EXPECT_EQ(f.blocks, 77u);
    EXPECT_EQ(f.frags, 3u);
    EXPECT_EQ(f.min_frag, 10u);
    EXPECT_EQ(f.name, "rec01");
}

// A decoder and a message that is too short for it. The wrapper drops the decoder's result, so
// functions with different return types fit into one table.
struct ShortCase {
    const char* name;
    std::function<void(const Bytes&)> decode;
    Bytes message;
};

// Test names show the case, not its bytes.
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class Short : public ::testing::TestWithParam<ShortCase> {};

TEST_P(Short, UnexpectedEndOfBuffer)
{
    // Compares the text as well, so a decoder that fails for another reason does not pass.
    EXPECT_EQ(message_of([&] { GetParam().decode(GetParam().message); }), "Unexpected end of buffer");
}

// A progress message with only two of its five fields.
Bytes cat_short() { return W().u32(0xC100000A).u64(1).u64(2).b(); }

// What precedes the name is complete, so only the name's length can cause the failure.
Bytes file_info_name_past_end()
{
    W w{meta_bytes()};
    w.u64(1).u32(1).u32(1).u32(10).str("abc"); // says 10 bytes, has 3
    return reply(0x33, w.b());
}

// Several messages sit right at the limit. Disk info needs 8 + 8 + 4 = 20 bytes and gets 19; the
// filter record needs 21 words, 84 bytes, and gets 83. The file data message announces 2 words, 8
// bytes, and carries 4.
INSTANTIATE_TEST_SUITE_P(
    Table, Short,
    ::testing::Values(
        ShortCase{"file_info_name_past_end", [](const Bytes& b) { Interface::decodeFileInfo(b); },
                  file_info_name_past_end()},
        ShortCase{"file_info_header_only", [](const Bytes& b) { Interface::decodeFileInfo(b); }, reply(0x33, {})},
        ShortCase{"disk_info_19", [](const Bytes& b) { Interface::decodeDiskInfo(b); }, reply(0x32, Bytes(19, 0))},
        ShortCase{"fir_83", [](const Bytes& b) { Interface::decodeFir(b); }, reply(0x3C, Bytes(83, 0))},
        ShortCase{"data_three_bytes", [](const Bytes& b) { StreamCask::data::header(b); }, Bytes{1, 2, 3}},
        ShortCase{"agc_without_byte", [](const Bytes& b) { StreamCask::data::agcAttenuation(b); },
                  W().u32(0xC3000000).b()},
        ShortCase{"progress_short", [](const Bytes& b) { StreamCask::data::decodeProgress(b); }, cat_short()},
        ShortCase{"file_data_shorter_than_length", [](const Bytes& b) { StreamCask::data::fileData(b); },
                  W().u32(0x10000002).u32(1).b()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, DiskInfoProducts)
{
    // 2^33 blocks of 4096 bytes are 2^45 bytes. Neither the block count nor the product fits into
    // 32 bits.
    auto d = Interface::decodeDiskInfo(reply(0x32, W().u64(1ull << 33).u64(5).u32(4096).b()));
    EXPECT_EQ(d.total_bytes(), (1ull << 33) * 4096) << "64-bit products";
    EXPECT_EQ(d.free_bytes(), 5u * 4096);
}

// Coefficients arrive as 18-bit two's complement numbers in 32-bit words. Shifting by 14 moves bit
// 17, the sign, to bit 31: 0x3FFFF becomes 0xFFFFC000, which is -16384.
TEST(Decode, FirCoefficientsAreShiftedSigned18Bit)
{
    W w;
    w.u32(0x3FFFF); // -1 as 18 bits
    w.u32(0x1FFFF); // largest positive
    for (int i = 2; i < 20; ++i) w.u32(static_cast<std::uint32_t>(i));
    float fs = -12.5f;
    std::uint32_t bits;
    // Copies the float's bit pattern into an integer so that it can be written as a word; a
    // conversion would change the value to -12.
    std::memcpy(&bits, &fs, 4);
    w.u32(bits);
    auto c = Interface::decodeFir(reply(0x3C, w.b()));
    EXPECT_EQ(c.coefficient(0), -(1 << 14));
    // The largest positive coefficient gives 0x7FFFC000, still inside a signed 32-bit integer.
    EXPECT_EQ(c.coefficient(1), 0x1FFFF << 14);
    EXPECT_EQ(c.coefficient(5), 5 << 14);
    EXPECT_FLOAT_EQ(c.full_scale_dbm, -12.5f);
}

TEST(Decode, DataMessages)
{
    using namespace StreamCask::data;
    // The low part of the first word is the length in words: 0x0A is 10 words, the 40 bytes of the
    // five values that follow.
    Bytes progress = W().u32(0xC100000A).u64(9).u64(1).u64(2).u64(3).u64(4).b();
    auto p = decodeProgress(progress);
    EXPECT_EQ(header(progress).type, kProgress);
    // The first value, 9, is not one of the four positions. Reading must start at the second, so 1
    // is expected here.
    EXPECT_EQ(p.rx_position, 1u);
    EXPECT_EQ(p.rx_total, 2u);
    EXPECT_EQ(p.tx_position, 3u);
    EXPECT_EQ(p.tx_total, 4u);

    // 384 words are 1536 bytes, the length that samples() accepts.
    Bytes samples_ok = W().u32(0xC2000000 | 384).b();
    samples_ok.resize(4 + 1536, 0x11);
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(samples(samples_ok));
    EXPECT_EQ(samples(samples_ok)->size(), 1536u);
    // This message is consistent in itself, 383 words and 1532 bytes. It yields an empty result
    // and not an exception, unlike the messages that are cut short.
    Bytes samples_other = W().u32(0xC2000000 | 383).b();
    samples_other.resize(4 + 1532);
    EXPECT_FALSE(samples(samples_other)) << "another length is ignored";

    // The payload is a full word, of which the first byte is the attenuation.
    EXPECT_EQ(agcAttenuation(W().u32(0xC3000001).u8(17).u8(0).u8(0).u8(0).b()), 17);
    Bytes data = W().u32(0x11000001).u8(1).u8(2).u8(3).u8(4).b();
    EXPECT_EQ(header(data).type, kFileDataLast);
    // begin() and end() come from two calls, so both must point into data itself for them to form
    // one range.
    EXPECT_EQ(Bytes(fileData(data).begin(), fileData(data).end()), (Bytes{1, 2, 3, 4}));
}

// Power and gain as given by the caller, and the hundredths expected in the request.
struct TxCase {
    double power, gain;
    std::int32_t p100, g100;
};

class TxSetup : public ::testing::TestWithParam<TxCase> {};

TEST_P(TxSetup, TruncatedTowardZero)
{
    auto b = Interface::encodeTxSetup(GetParam().power, GetParam().gain);
    // Both fields are 32 bits wide; the size is asserted before the second one is read at offset
    // 4.
    ASSERT_EQ(b.size(), 8u);
    // get_u32 gives the raw bits, and the cast brings negative values back.
    EXPECT_EQ(static_cast<std::int32_t>(wire::get_u32(b.data())), GetParam().p100);
    EXPECT_EQ(static_cast<std::int32_t>(wire::get_u32(b.data() + 4)), GetParam().g100);
}

// No NaN, infinity or value past the 32-bit field reaches the conversion.
TEST(TxSetupRange, NonFiniteAndHugeValuesAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The last pair is finite but too large: 2.2e7 * 100 is 2200000000, above the limit of
    // 2147483647. Each bad value must be refused in either field.
    for (const auto& [power, gain] : std::vector<std::pair<double, double>>{
             {nan, 0}, {0, nan}, {inf, 0}, {0, -inf}, {-inf, inf}, {1e300, 0}, {0, 2.2e7}}) {
        SCOPED_TRACE(testing::Message() << power << " " << gain);
        EXPECT_THROW(Interface::encodeTxSetup(power, gain), ExceptionFormat);
    }
    // The counterpart within the range: 2100000000 and -2100000000 both fit, so the check must not
    // refuse them.
    EXPECT_EQ(Interface::encodeTxSetup(2.1e7, -2.1e7).size(), 8u);
}

// The values tell truncation from rounding: 399.9 must give 399 and not 400, and -123.9 must give
// -123 and not -124.
INSTANTIATE_TEST_SUITE_P(Table, TxSetup,
                         ::testing::Values(TxCase{-20.005, 6.0, -2000, 600}, TxCase{-27.0, 0.0, -2700, 0},
                                           TxCase{3.999, -1.239, 399, -123}));

// ---- commands against a fake device program ---------------------------------------

class Commands : public ::testing::Test {
protected:
    // Declared before client on purpose. Members are destroyed in reverse order, so the instrument
    // is still there to receive the exit command from the client's destructor.
    fake::Instrument inst;
    std::unique_ptr<Interface> client = std::make_unique<Interface>(linklib::connect(inst.address_text()));
};

TEST_F(Commands, ListFilesEmpty)
{
    inst.set_handler([](const fake::Request& q) {
        return fake::Answer{q.code, q.code == 0x28 ? W().u32(0).u32(0).b() : Bytes{}};
    });
    EXPECT_TRUE(client->listFiles().empty());
    // A total of 0 ends the listing after the first reply; no second request may follow.
    EXPECT_EQ(inst.requests().size(), 1u);
}

TEST_F(Commands, ListFilesOverSeveralReplies)
{
    // Models a list of 5 files with ids from 100 on, handed out 2 at a time starting at the index
    // in the request.
    inst.set_handler([](const fake::Request& q) {
        if (q.code != 0x28) return fake::Answer{q.code, {}};
        const std::uint32_t index = wire::get_u32(q.payload.data());
        W w;
        w.u32(5);
        // The last page is shorter: at index 4 only 5 - 4 = 1 id is left.
        const std::uint32_t n = std::min<std::uint32_t>(2, 5 - index);
        w.u32(n);
        for (std::uint32_t i = 0; i < n; ++i) w.u64(100 + index + i);
        return fake::Answer{q.code, w.b()};
    });
    EXPECT_EQ(client->listFiles(), (std::vector<std::uint64_t>{100, 101, 102, 103, 104}));
    auto r = inst.requests();
    ASSERT_EQ(r.size(), 3u);
    // The client continues at the number of ids it already has, so the requests start at 0, 2 and
    // 4.
    EXPECT_EQ(wire::get_u32(r[2].payload.data()), 4u);
}

// The device answers at most 8000 descriptors a reply: 8001 files take two
// requests, the second starting at 8000, and come back in the device's order.
TEST_F(Commands, ListFilesOfMoreThan8000PagesInOrder)
{
    // A full page is 8 + 8000 * 8 = 64008 bytes, which still fits a two-byte length.
    static constexpr std::uint32_t kTotal = 8001, kPage = 8000;
    inst.set_handler([](const fake::Request& q) {
        if (q.code != 0x28) return fake::Answer{q.code, {}};
        const std::uint32_t index = wire::get_u32(q.payload.data());
        // The test for the end comes first, since kTotal - index would wrap around for an index
        // past the total.
        const std::uint32_t n = index >= kTotal ? 0 : std::min(kTotal - index, kPage);
        W w;
        w.u32(kTotal).u32(n);
        // Descending ids would reveal a client that sorts the list.
        for (std::uint32_t i = 0; i < n; ++i) w.u64(0x9000000000ull + (kTotal - index - i)); // descending ids
        return fake::Answer{q.code, w.b()};
    });
    const auto fds = client->listFiles();
    // Asserted before the loop below indexes up to kTotal.
    ASSERT_EQ(fds.size(), kTotal);
    for (std::uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(fds[i], 0x9000000000ull + (kTotal - i)) << i;
    auto r = inst.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].payload, W().u32(0).b());
    EXPECT_EQ(r[1].payload, W().u32(8000).b());
}

// Against a model of the device's list: any total and page size gives the
// whole list in order, in ceil(total / page) requests (one for an empty list).
TEST(ListFilesModel, AnyTotalAndPageSize)
{
    // Covers an empty list, totals that fill their pages exactly and totals with a remainder.
    for (auto [total, page] : {std::pair<std::uint32_t, std::uint32_t>{0, 8000},
                               {1, 1},
                               {7, 3},
                               {8000, 8000},
                               {8001, 8000},
                               {16001, 8000},
                               {20, 7}}) {
        fake::Instrument inst;
        Interface client(linklib::connect(inst.address_text()));
        // The bindings are captured through new variables because C++17 does not allow a
        // structured binding to be captured directly.
        inst.set_handler([total = total, page = page](const fake::Request& q) {
            if (q.code != 0x28) return fake::Answer{q.code, {}};
            const std::uint32_t index = wire::get_u32(q.payload.data());
            const std::uint32_t n = index >= total ? 0 : std::min(total - index, page);
            W w;
            w.u32(total).u32(n);
            for (std::uint32_t i = 0; i < n; ++i) w.u64(index + i + 1);
            return fake::Answer{q.code, w.b()};
        });
        const auto fds = client.listFiles();
        std::vector<std::uint64_t> want(total);
        for (std::uint32_t i = 0; i < total; ++i) want[i] = i + 1;
        EXPECT_EQ(fds, want) << total << "/" << page;
        // Division rounded up: 20 files at 7 a page give 26 / 7 = 3 requests. For an empty list
        // the formula gives 0, but the client has to ask once to learn that.
        const std::size_t requests = total == 0 ? 1 : (total + page - 1) / page;
        std::size_t list_requests = 0;
        for (auto& q : inst.requests()) list_requests += q.code == 0x28;
        EXPECT_EQ(list_requests, requests) << total << "/" << page;
        // The next command is the exit command sent by the client's destructor at the end of this
        // round, so the timeout applies to that one.
        client.setNextCommandTimeout(1);
    }
}

TEST_F(Commands, FileInfoCallsBackWithTheRecord)
{
    inst.set_handler([](const fake::Request& q) {
        W w{meta_bytes()};
        w.u64(77).u32(3).u32(10).u32(5).str("rec01").u8(0).u8(0).u8(0);
        return fake::Answer{q.code, w.b()};
    });
    std::promise<StreamCask::file> got;
    client->fileInfo(42, [&](StreamCask::file f) { got.set_value(std::move(f)); });
    auto f = got.get_future();
    // The wait is limited, so a callback that does not come fails the test instead of blocking it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get().name, "rec01");
    EXPECT_EQ(inst.requests()[0].payload, W().u64(42).b());
}

// A name length past the end of the reply, a refused query or a short reply
// never call back; a later command on the same client still works.
TEST_F(Commands, FailedFileInfoAndWriteNeverCallBack)
{
    // Three behaviours: file info with a name length of 1000 over 3 bytes, writes refused with
    // code 0x7F, and a valid 20-byte disk info record for the rest.
    inst.set_handler([](const fake::Request& q) {
        if (q.code == 0x33) {
            W w{meta_bytes()};
            w.u64(1).u32(1).u32(1).u32(1000).str("abc");
            return fake::Answer{q.code, w.b()};
        }
        if (q.code == 0x35) return fake::Answer{0x7F, {}};
        return fake::Answer{q.code, W().u64(1).u64(1).u32(512).b()};
    });
    // Atomic because the callbacks may run on another thread than the test.
    std::atomic<int> calls{0};
    client->fileInfo(1, [&](StreamCask::file) { ++calls; });
    client->writeFile(1, 0, Bytes(512, 1), [&] { ++calls; });
    EXPECT_EQ(client->diskInfo().block_size, 512u) << "commands after the failures are answered";
    // Callbacks run in completion order: once this one has run, the two
    // before it would have.
    std::promise<void> later;
    client->friendlyName([&](std::string) { later.set_value(); }, {});
    ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(calls, 0);
}

TEST_F(Commands, WriteFileSendsBlocksAndCompletes)
{
    std::promise<void> done;
    const Bytes data(1024, 0x5A);
    // No handler is set here; the instrument's default answer is enough to complete a write.
    client->writeFile(7, 3, data, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = inst.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 0x35);
    // The request is the file id and the starting block as 64-bit values, with the data directly
    // behind them.
    Bytes want = W().u64(7).u64(3).b();
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(r[0].payload, want);
}

// A list that shrinks between two pages gives no result at all, since ids from before and after
// the change would not form one listing.
TEST_F(Commands, ListFilesThatChangedIsEmpty)
{
    inst.set_handler([](const fake::Request& q) {
        if (q.code != 0x28) return fake::Answer{q.code, {}};
        const std::uint32_t index = wire::get_u32(q.payload.data());
        W w;
        if (index == 0)
            w.u32(4).u32(2).u64(1).u64(2);
        else
            w.u32(2).u32(1).u64(3); // shrank: 2 < 2 + 1
        return fake::Answer{q.code, w.b()};
    });
    EXPECT_TRUE(client->listFiles().empty());
}

// The total is the device's word: one that no page fills allocates nothing
// for it (a resize to 2^32 - 1 ids was 32 GiB).
TEST_F(Commands, ListFilesWithAnAbsurdTotalAllocatesOnlyWhatCame)
{
    inst.set_handler([](const fake::Request& q) {
        if (q.code != 0x28) return fake::Answer{q.code, {}};
        const std::uint32_t index = wire::get_u32(q.payload.data());
        W w;
        // The second page holds no ids, which ends the listing. The two ids received are kept,
        // because the total did not change between the pages.
        if (index == 0)
            w.u32(0xFFFFFFFF).u32(2).u64(7).u64(8);
        else
            w.u32(0xFFFFFFFF).u32(0);
        return fake::Answer{q.code, w.b()};
    });
    EXPECT_EQ(client->listFiles(), (std::vector<std::uint64_t>{7, 8}));
}

// A page that claims more ids than its reply holds fails as a short reply.
TEST(Decode, ListPageCountPastTheReplyIsUnexpectedEnd)
{
    W w;
    // The count is chosen so that 0x20000000 * 8 is exactly 2^32. A size computed in 32 bits would
    // wrap to 0 and appear to fit.
    w.u32(0x28).u32(10).u32(0x20000000).u64(1); // reply header, total, count, one id
    // Written out instead of using message_of(), because the type of the exception is checked too.
    try {
        StreamCask::Interface::decodeListPage(w.b());
        ADD_FAILURE() << "decoded";
    } catch (const ExceptionFormat& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of buffer");
    }
    W ok;
    // A page is decoded on its own, so 2 ids with a total of 3 are valid. Whether the list is
    // complete is for listFiles() to decide.
    ok.u32(0x28).u32(3).u32(2).u64(5).u64(6);
    const auto page = StreamCask::Interface::decodeListPage(ok.b());
    EXPECT_EQ(page.total, 3u);
    EXPECT_EQ(page.ids, (std::vector<std::uint64_t>{5, 6}));
}

// A page without ids before the total is reached has to end the loop: the next request would start
// at the same index and could repeat without end.
TEST_F(Commands, ListFilesWithoutProgressEnds)
{
    inst.set_handler([](const fake::Request& q) {
        if (q.code != 0x28) return fake::Answer{q.code, {}};
        const std::uint32_t index = wire::get_u32(q.payload.data());
        W w;
        if (index == 0)
            w.u32(4).u32(1).u64(7);
        else
            w.u32(4).u32(0);
        return fake::Answer{q.code, w.b()};
    });
    EXPECT_EQ(client->listFiles(), (std::vector<std::uint64_t>{7}));
}

TEST_F(Commands, RequestPayloads)
{
    inst.set_handler([](const fake::Request& q) {
        // Only createFile() needs something from its reply, the id of the new file; the other
        // commands are content with an empty one.
        return fake::Answer{q.code, q.code == 0x29 ? W().u64(42).b() : Bytes{}};
    });
    StreamCask::metadata m;
    m.nsamples = 1000;
    m.freq = 2400000000ull;
    m.sample_rate = 200000000;
    m.format = StreamCaskInterfaceEnums::REAL_12_RAW;
    m.atten = 12;
    m.monitor_in = 1;
    EXPECT_EQ(client->createFile(8, m, "rec"), 42u);
    client->txStartLoop(42);
    client->rxSetup(true, 20);
    client->readFileAsync(42, 3, 9);
    auto r = inst.requests();
    ASSERT_EQ(r.size(), 4u);
    // Block count, metadata, then the bare characters of the name. It has neither a length nor a
    // terminator and simply runs to the end of the payload.
    Bytes create = W().u64(8).b();
    Bytes mb = meta_bytes();
    create.insert(create.end(), mb.begin(), mb.end());
    create.insert(create.end(), {'r', 'e', 'c'});
    EXPECT_EQ(r[0].payload, create);
    EXPECT_EQ(r[1].code, 0x04);
    // Looping uses the ordinary start command with a range from 0 to the largest 64-bit value.
    EXPECT_EQ(r[1].payload, W().u64(42).u64(0).u64(~0ull).b());
    EXPECT_EQ(r[2].payload, (Bytes{1, 20}));
    EXPECT_EQ(r[3].payload, W().u64(42).u64(3).u32(9).b());
}

TEST_F(Commands, AgcNeedsTheReplyHeader)
{
    EXPECT_NO_THROW(client->agc(true));
    EXPECT_EQ(inst.requests()[0].payload, Bytes{1});
}

TEST_F(Commands, DestructorSendsExitAndSwallowsFailure)
{
    // Refuses the exit command as well. An exception leaving a destructor would end the process,
    // so the client has to absorb the failure.
    inst.set_handler([](const fake::Request&) { return fake::Answer{0x7F, {}}; });
    // Destroys the client inside the test, while the instrument's record can still be read.
    client.reset();
    auto r = inst.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 0xFE);
}

// The launcher answers features with app 0 until 0x66; then the "program"
// answers with 22 (or stays at 0 to model a failed start).
void launcher(fake::Instrument& inst, bool starts)
{
    inst.open_data_port(); // where a starting program listens for its data stream
    // Shared ownership, because the handler goes on using the flag after this function has
    // returned.
    auto running = std::make_shared<bool>(false);
    inst.set_handler([running, starts](const fake::Request& q) {
        if (q.code == 0x66) {
            *running = starts;
            return fake::Answer{0x66, {1}};
        }
        if (q.code == 0xC0) {
            W w;
            // The first word is the application number, the only field that changes once the
            // program has started.
            w.u32(*running ? 22 : 0).u32(0x01040062).u32(0).u32(0).u32(0).str("Linux x : Tessiv30 Launcher V1.0").u8(0);
            return fake::Answer{q.code, w.b()};
        }
        return fake::Answer{q.code, {}};
    });
}

// The order is the point of this test: features are read before the archive is asked for, and
// again after the start command to see whether the application number has left 0.
TEST_F(Commands, StartDeviceProgramSequence)
{
    launcher(inst, true);
    std::string asked;
    client->startDeviceProgram([&](const std::string& name) {
        asked = name;
        return Bytes(3000, 9);
    });
    // The name begins with the model found in the launcher's features text.
    EXPECT_EQ(asked, "Tessiv30_StreamCask.zelapp");
    std::vector<std::uint8_t> codes;
    for (auto& q : inst.requests()) codes.push_back(q.code);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0xC0, 0x0F, 0x60, 0x61, 0x61, 0x63, 0x66, 0xC0}));
    client.reset();
    EXPECT_EQ(inst.requests().back().code, 0xFE) << "a started program is ended";
}

TEST_F(Commands, StartThatLeavesApplicationZeroFails)
{
    launcher(inst, false);
    // The upload and the start command are both answered, so the failure can only be noticed from
    // the second features reply.
    EXPECT_EQ(message_of([&] { client->startDeviceProgram([](const std::string&) { return Bytes(10, 1); }); }),
              "The StreamCask application failed to load on the instrument");
    // Counted before the client is destroyed. After a failed start there is no program to end, so
    // the count must stay the same.
    const auto n = inst.requests().size();
    client.reset();
    EXPECT_EQ(inst.requests().size(), n) << "no exit command after a failed start";
}

TEST_F(Commands, MissingArchiveFailsAfterFeaturesAndClock)
{
    launcher(inst, true);
    EXPECT_EQ(message_of([&] {
                  client->startDeviceProgram(
                      [](const std::string&) -> Bytes { throw ExceptionFormat("Requested non existent file"); });
              }),
              "Requested non existent file");
    std::vector<std::uint8_t> codes;
    // The archive is fetched before the transfer begins, so when it is missing the instrument has
    // received no upload command.
    for (auto& q : inst.requests()) codes.push_back(q.code);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0xC0, 0x0F}));
}

} // namespace

namespace {

// A refused or short write reaches the error callback (the upload counts on
// hearing of every write); the plain variant still just never calls back.
TEST_F(Commands, FailedWriteReachesItsErrorCallback)
{
    inst.set_handler([](const fake::Request& q) {
        // The typed 0x7F keeps both branches std::uint8_t. A plain literal would make the
        // expression an int, which the braces do not allow to narrow.
        return fake::Answer{q.code == 0x35 ? std::uint8_t{0x7F} : q.code, {}};
    });
    std::promise<std::string> failed;
    client->writeFile(
        1, 0, Bytes(512, 1), [] {},
        [&](std::exception_ptr e) {
            // An exception_ptr can't be read directly; it has to be thrown again to get at its
            // text.
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                failed.set_value(x.what());
            }
        });
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The text must name the command that failed, not just report a failure.
    EXPECT_NE(f.get().find("0x35"), std::string::npos);
}

TEST_F(Commands, FileInfoWaitsForTheRecord)
{
    inst.set_handler([](const fake::Request& q) {
        W w{meta_bytes()};
        w.u64(77).u32(3).u32(10).u32(2).str("ab").u8(0).u8(0);
        return fake::Answer{q.code, w.b()};
    });
    // Without a callback the call waits for the reply and returns the record itself.
    const StreamCask::file f = client->fileInfo(9);
    EXPECT_EQ(f.name, "ab");
    EXPECT_EQ(f.blocks, 77u);
    EXPECT_EQ(inst.requests().at(0).payload, W().u64(9).b());
}

// Many records in flight: each comes back beside its own id, in the order
// asked, whatever the window; ids the instrument refuses (deleted since the
// listing) are left out, the others kept.
TEST_F(Commands, FileInfosKeepTheOrderAndLeaveOutRefusedFiles)
{
    inst.set_handler([](const fake::Request& q) {
        if (q.code != 0x33) return fake::Answer{q.code, {}};
        const std::uint64_t id = wire::get_u64(q.payload.data());
        // Ids divisible by 7 play the files that are gone. The second id asked for, 994 = 7 * 142,
        // is already one of them.
        if (id % 7 == 0) return fake::Answer{0x7F, {}};
        const std::string name = "f" + std::to_string(id);
        W w{meta_bytes()};
        // Name and block count are derived from the id, so a record placed beside the wrong id is
        // noticed.
        w.u64(id * 2).u32(1).u32(1).u32(static_cast<std::uint32_t>(name.size())).str(name);
        return fake::Answer{q.code, w.b()};
    });
    std::vector<std::uint64_t> ids;
    // Runs from 997 down to 100, so the unsigned subtraction stays above 0.
    for (std::uint64_t i = 1; i <= 300; ++i) ids.push_back(1000 - 3 * i); // not sorted
    // A window of 1 keeps a single query in flight, so the result of the larger windows is held to
    // the same order.
    for (std::size_t window : {std::size_t{1}, std::size_t{5}, Interface::kInfoWindow}) {
        const auto got = client->fileInfos(ids, window);
        std::vector<std::uint64_t> want;
        for (auto id : ids)
            if (id % 7 != 0) want.push_back(id);
        // Asserted first, as the loop indexes want by the size of got.
        ASSERT_EQ(got.size(), want.size()) << window;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].first, want[i]) << window;
            ASSERT_EQ(got[i].second.name, "f" + std::to_string(want[i])) << window;
            ASSERT_EQ(got[i].second.blocks, want[i] * 2) << window;
        }
    }
    // With no ids there is nothing to wait for, and the result is empty.
    EXPECT_TRUE(client->fileInfos({}).empty());
}

// A malformed record fails the whole listing (no half list passes for a
// whole one), once every query sent has ended; the client still works.
TEST_F(Commands, FileInfosFailOnAMalformedRecord)
{
    inst.set_handler([](const fake::Request& q) {
        if (q.code != 0x33) return fake::Answer{q.code, W().u64(1).u64(1).u32(512).b()};
        const std::uint64_t id = wire::get_u64(q.payload.data());
        W w{meta_bytes()};
        // Stops after the block count, before the fragment numbers and the name. The instrument
        // does not refuse this id, which is why it is an error and not a file to leave out.
        if (id == 50) return fake::Answer{q.code, w.u64(1).b()}; // cut short
        w.u64(1).u32(1).u32(1).u32(1).str("x");
        return fake::Answer{q.code, w.b()};
    });
    std::vector<std::uint64_t> ids(100);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    EXPECT_EQ(message_of([&] { client->fileInfos(ids); }), "Unexpected end of buffer");
    // Shows that replies and requests are still matched up after the failed listing.
    EXPECT_EQ(client->fileInfo(3).name, "x");
}

// A worker's client on a copy of the session's handle never ends the
// device program; the session's own client does.
TEST(WorkerClient, SendsNoExitCommand)
{
    fake::Instrument inst;
    {
        Interface session(linklib::connect(inst.address_text()));
        {
            // Created and destroyed at once: if its destructor sent an exit command, that would be
            // recorded before the features request below.
            Interface worker(TessivTransport(session), Interface::Worker{});
        }
        session.features(nullptr, nullptr);
        // This form of features() does not wait for the reply, so the test waits until the request
        // has arrived before counting.
        ASSERT_TRUE(inst.wait_requests(1));
        EXPECT_EQ(inst.requests().size(), 1u);
    }
    // The session's client ended with the scope above, and its exit command is the second request.
    ASSERT_TRUE(inst.wait_requests(2));
    EXPECT_EQ(inst.requests().back().code, 0xFE);
}

} // namespace
