#include <gtest/gtest.h>

#include <future>

#include "common/checksum/crc32.hpp"
#include "host/testkit/fake_instrument.hpp"
#include "zellib/exception_format.hpp"
#include "zellib/reply_reader.hpp"
#include "zellib/tessiv_interface.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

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

Bytes words(std::initializer_list<std::uint32_t> ws)
{
    Bytes out;
    for (auto w : ws) wire::put_u32(out, w);
    return out;
}

Bytes text(std::string_view s, bool nul = true)
{
    Bytes out(s.begin(), s.end());
    if (nul) out.push_back(0);
    return out;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ExceptionFormat& e) {
        return e.what();
    }
    return "(no exception)";
}

// ---- ExceptionFormat ------------------------------------------------------------

TEST(ExceptionFormat, FormatsAndRewrapsInPlace)
{
    ExceptionFormat e("Invalid firmware file {}", std::string("a.bin"));
    EXPECT_STREQ(e.what(), "Invalid firmware file a.bin");
    e.rewrap("Device open failed with: {}");
    EXPECT_STREQ(e.what(), "Device open failed with: Invalid firmware file a.bin");
    e.rewrap("Failed ({})");
    EXPECT_STREQ(e.what(), "Failed (Device open failed with: Invalid firmware file a.bin)");
}

TEST(ExceptionFormat, VerbatimKeepsBracesAndIsARuntimeError)
{
    ExceptionFormat e(ExceptionFormat::Verbatim{}, "text with {} braces");
    EXPECT_STREQ(e.what(), "text with {} braces");
    e.rewrap("wrapped: {}");
    EXPECT_STREQ(e.what(), "wrapped: text with {} braces");
    try {
        throw ExceptionFormat("n = {}", 3);
    } catch (const std::runtime_error& r) {
        EXPECT_STREQ(r.what(), "n = 3");
    }
}

// ---- decoders ----------------------------------------------------------------

TEST(Decode, Features)
{
    auto r = reply(0xC0, cat(words({22, 0x01040062, 0x0F01E807, 0x001E0A00, 7}),
                             text("Linux version 6.1 (gcc) #1 SMP : StreamCask V1.30")));
    auto f = TessivInterface::decodeFeatures(r);
    EXPECT_EQ(f.application, 22u);
    EXPECT_EQ(f.fpgaVersion, 0x01040062u);
    EXPECT_EQ(f.fpgaDate, 0x0F01E807u);
    EXPECT_EQ(f.fpgaTime, 0x001E0A00u);
    EXPECT_EQ(f.word5, 7u);
    EXPECT_EQ(f.systemVersion, "Linux version 6.1 (gcc) #1 SMP ") << "one trailing space stays";
    EXPECT_EQ(f.firmware, "StreamCask V1.30");
    EXPECT_EQ(TessivInterface::modelName(f), "StreamCask");
}

TEST(Decode, FeaturesFirmwareRunsToEndWithoutNul)
{
    auto f = TessivInterface::decodeFeatures(reply(0xC0, cat(words({0, 0, 0, 0, 0}), text("k : Tessiv30", false))));
    EXPECT_EQ(f.firmware, "Tessiv30");
    EXPECT_EQ(TessivInterface::modelName(f), "Tessiv30") << "a text without a space is used whole";
}

struct ShortCase {
    const char* name;
    std::function<void(const Bytes&)> decode;
    Bytes reply;
    const char* message;
};

// Test names show the case, not its bytes.
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortReply : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortReply, FailsWithItsMessage)
{
    const auto& c = GetParam();
    EXPECT_EQ(message_of([&] { c.decode(c.reply); }), c.message);
}

const auto features = [](const Bytes& r) { TessivInterface::decodeFeatures(r); };
const auto network = [](const Bytes& r) { TessivInterface::decodeNetwork(r); };
const auto string = [](const Bytes& r) { TessivInterface::decodeString(r); };
const auto serial = [](const Bytes& r) { TessivInterface::decodeSerial(r); };

INSTANTIATE_TEST_SUITE_P(
    Table, ShortReply,
    ::testing::Values(
        ShortCase{"features_without_separator", features, reply(0xC0, cat(words({22, 0, 0, 0, 0}), text("no sep"))),
                  "Could not find seperator :  in returned buffer"},
        ShortCase{"features_four_words", features, reply(0xC0, words({22, 0, 0, 0})), "Unexpected end of buffer"},
        ShortCase{"network_only_dhcp", network, reply(0xFC, words({1})), "Unexpected end of buffer"},
        ShortCase{"network_six_words", network, reply(0xFC, words({1, 2, 3, 4, 5, 6})), "Unexpected end of buffer"},
        ShortCase{"string_three_bytes", string, Bytes{0xE7, 1, 0}, "Unexpected end of buffer"},
        ShortCase{"serial_seven_bytes", serial, Bytes{0xE8, 1, 3, 0, 1, 2, 3}, "Unexpected end of buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, FriendlyNameOfOnlyTheHeaderIsEmpty)
{
    EXPECT_EQ(TessivInterface::decodeString(Bytes{0xE7, 1, 0, 0}), "");
    EXPECT_EQ(TessivInterface::decodeString(reply(0xE7, text("bench"))), "bench");
    EXPECT_EQ(TessivInterface::decodeSerial(reply(0xE8, words({0x1A2B}))), 0x1A2Bu);
}

TEST(Decode, Network)
{
    auto n = TessivInterface::decodeNetwork(
        reply(0xFC, words({0x100, 0xC0A80102, 0xFFFFFF00, 0xC0A80101, 0x7F000001, 0xFF000000, 0x7FFFFFFF})));
    EXPECT_TRUE(n.dhcp) << "any non-zero byte of the first word";
    EXPECT_EQ(n.address, 0xC0A80102u);
    EXPECT_EQ(n.mask, 0xFFFFFF00u);
    EXPECT_EQ(n.gateway, 0xC0A80101u);
    EXPECT_EQ(n.currentAddress, 0x7F000001u);
    EXPECT_EQ(n.currentMask, 0xFF000000u);
    EXPECT_EQ(n.currentGateway, 0x7FFFFFFFu);
}

TEST(ReplyReader, FieldsAndBounds)
{
    Bytes r = reply(0x01, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0x80, 0x3F});
    ReplyReader rd(r);
    EXPECT_EQ(rd.u8(), 1);
    EXPECT_EQ(rd.u16(), 0x0302);
    EXPECT_EQ(rd.u32(), 0x07060504u);
    EXPECT_EQ(rd.u16(), 0x0908);
    EXPECT_FLOAT_EQ(rd.f32(), 1.0f);
    EXPECT_EQ(rd.remaining(), 0u);
    EXPECT_THROW(rd.u8(), ExceptionFormat);
    EXPECT_THROW(ReplyReader(Bytes{1, 2, 3}), ExceptionFormat);
}

// ---- request payloads through a fake instrument -----------------------------------

class Commands : public ::testing::Test {
protected:
    fake::Instrument inst;
    TessivInterface client{linklib::connect(inst.address_text())};

    std::vector<fake::Request> sent() { return inst.requests(); }
};

TEST_F(Commands, FriendlyNameIsCutTo255BytesAndOneNul)
{
    client.writeFriendlyName(std::string(300, 'x'));
    auto r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].code, 0x64);
    EXPECT_EQ(r[0].payload, Bytes{5});
    EXPECT_EQ(r[1].code, 0x67);
    ASSERT_EQ(r[1].payload.size(), 256u);
    EXPECT_EQ(r[1].payload[254], 'x');
    EXPECT_EQ(r[1].payload[255], 0);
}

TEST_F(Commands, HostNameOf64BytesUnchangedPlusNul)
{
    inst.set_handler([](const fake::Request& q) {
        return fake::Answer{q.code, q.code == 0x7A ? text("set") : Bytes{}};
    });
    EXPECT_EQ(client.writeHostName(std::string(64, 'h')), "set");
    auto r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].payload, Bytes{2});
    EXPECT_EQ(r[1].code, 0x7A);
    EXPECT_EQ(r[1].payload, cat(Bytes(64, 'h'), Bytes{0}));
    client.writeHostName(std::string(70, 'h'));
    EXPECT_EQ(sent()[3].payload.size(), 65u);
}

TEST_F(Commands, WriteNetworkSendsSelectorThenRecord)
{
    inst.set_handler([](const fake::Request& q) {
        return fake::Answer{q.code, q.code == 0x7C ? words({0, 1, 2, 3, 4, 5, 6}) : Bytes{}};
    });
    auto n = client.writeNetwork(true, 0xC0A80102, 0xFFFFFF00, 0xC0A80101);
    EXPECT_EQ(n.currentGateway, 6u);
    auto r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].payload, words({1, 0xC0A80102, 0xFFFFFF00, 0xC0A80101}));
}

TEST_F(Commands, RefusedSelectorStopsTheWrite)
{
    inst.set_handler([](const fake::Request& q) {
        return fake::Answer{q.code == 0x64 ? std::uint8_t{0x7F} : q.code, {}};
    });
    EXPECT_THROW(client.writeFriendlyName("x"), CmdInvalidResponse);
    EXPECT_EQ(sent().size(), 1u) << "the write is not sent after a failed selector";
}

struct ImageCase {
    std::size_t size;
    std::vector<std::size_t> chunks;
};

class ProgramImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ProgramImage, ChunksSizeAndCrc)
{
    fake::Instrument inst;
    TessivInterface client{linklib::connect(inst.address_text())};
    Bytes image(GetParam().size);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    client.programImage(image, 1);
    auto r = inst.requests();
    ASSERT_EQ(r.size(), GetParam().chunks.size() + 3);
    EXPECT_EQ(r[0].code, 0x60);
    EXPECT_EQ(r[0].payload, words({static_cast<std::uint32_t>(image.size()), checksum::crc32(image)}));
    Bytes joined;
    for (std::size_t i = 0; i < GetParam().chunks.size(); ++i) {
        EXPECT_EQ(r[1 + i].code, 0x61);
        EXPECT_EQ(r[1 + i].payload.size(), GetParam().chunks[i]);
        joined.insert(joined.end(), r[1 + i].payload.begin(), r[1 + i].payload.end());
    }
    EXPECT_EQ(joined, image);
    EXPECT_EQ(r[r.size() - 2].code, 0x64);
    EXPECT_EQ(r[r.size() - 2].payload, Bytes{1});
    EXPECT_EQ(r.back().code, 0x65);
    EXPECT_EQ(r.back().payload, Bytes{1});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProgramImage,
                         ::testing::Values(ImageCase{0, {}}, ImageCase{1, {1}}, ImageCase{2048, {2048}},
                                           ImageCase{4096, {2048, 2048}}, ImageCase{4097, {2048, 2048, 1}}));

TEST(Crc32, KnownValues)
{
    EXPECT_EQ(checksum::crc32({}), 0u);
    const std::string s = "123456789";
    EXPECT_EQ(checksum::crc32(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), 0xCBF43926u);
}

TEST_F(Commands, UploadApplicationEndsWith0x63)
{
    client.uploadApplication(Bytes(2049, 1));
    auto r = sent();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].payload.size(), 2048u);
    EXPECT_EQ(r[2].payload.size(), 1u);
    EXPECT_EQ(r[3].code, 0x63);
    EXPECT_TRUE(r[3].payload.empty());
    client.setClock(0x12345678);
    EXPECT_EQ(sent()[4].payload, words({0x12345678}));
}

TEST_F(Commands, AsyncDecodeFailureGoesToTheErrorCallback)
{
    inst.set_handler([](const fake::Request& q) { return fake::Answer{q.code, text("no separator")}; });
    std::promise<std::string> error;
    client.features([&](TessivInterface::Features) { error.set_value("result"); },
                    [&](std::exception_ptr e) {
                        try {
                            std::rethrow_exception(e);
                        } catch (const std::exception& x) {
                            error.set_value(x.what());
                        }
                    });
    EXPECT_EQ(error.get_future().get(), "Unexpected end of buffer");
}

TEST_F(Commands, AsyncFriendlyNameAndMac)
{
    inst.set_handler([](const fake::Request& q) {
        return fake::Answer{q.code, q.code == 0xFB ? text("02:00:00:00:00:01", false) : text("bench")};
    });
    std::promise<std::string> name;
    std::promise<Bytes> mac;
    client.friendlyName([&](std::string s) { name.set_value(s); }, {});
    client.macAddress([&](Bytes b) { mac.set_value(b); }, {});
    EXPECT_EQ(name.get_future().get(), "bench");
    EXPECT_EQ(mac.get_future().get(), text("02:00:00:00:00:01", false));
}

} // namespace
