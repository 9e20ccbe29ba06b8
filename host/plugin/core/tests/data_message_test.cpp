/*
 * Checks how raw bytes are classified into data messages. A builder makes messages whose length
 * field and real payload size are set independently, and a table of cases runs them through the
 * parser and compares kind, payload size and the end-of-stream flag. Further tests read the
 * decoded fields, feed randomly cut messages to check that the payload view stays within its
 * input, and count dropped messages.
 */
#include <gtest/gtest.h>

#include <random>

#include "plugin/core/data_message.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = StreamCask::DataMessage::Kind;
using StreamCask::parseDataMessage;

// The header is a little-endian 32-bit word with the type in the top byte and the length, in
// 4-byte words, in the low 24 bits: type 0x10 with 128 words gives the bytes 80 00 00 10.
// `payloadBytes` need not match `words`, which is how the broken messages are made.
Bytes message(std::uint8_t type, std::uint32_t words, std::size_t payloadBytes)
{
    Bytes m(4 + payloadBytes);
    const std::uint32_t h = std::uint32_t{type} << 24 | (words & 0xFFFFFF);
    for (int i = 0; i < 4; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
    for (std::size_t i = 0; i < payloadBytes; ++i) m[4 + i] = static_cast<std::uint8_t>(i * 13 + 1);
    return m;
}

struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
    std::size_t payload; // expected payload size
    bool ends;
};

class DataMessageTest : public ::testing::TestWithParam<Case> {};

TEST_P(DataMessageTest, Parses)
{
    const Case& c = GetParam();
    const StreamCask::DataMessage m = parseDataMessage(c.bytes);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.payload.size(), c.payload);
    EXPECT_EQ(m.endsStream(), c.ends);
    if (!m.payload.empty()) {
        // The payload is a view into the caller's bytes just past the 4-byte header, not a copy,
        // so those bytes must outlive it.
        EXPECT_EQ(m.payload.data(), c.bytes.data() + 4);
    }
}

// A length field of 2 words takes 8 of 12 payload bytes and leaves the trailer out, while 128
// words need 512 bytes, so 511 are malformed. A samples message of 383 words is complete but of
// another length, hence ignored rather than malformed.
INSTANTIATE_TEST_SUITE_P(
    Messages, DataMessageTest,
    ::testing::Values(Case{"Empty", {}, Kind::Malformed, 0, false},
                      Case{"ThreeBytes", {1, 0, 0}, Kind::Malformed, 0, false},
                      Case{"FileData", message(0x10, 128, 512), Kind::FileData, 512, false},
                      Case{"FileDataWithTrailer", message(0x10, 2, 12), Kind::FileData, 8, false},
                      Case{"FileDataEmpty", message(0x10, 0, 0), Kind::FileData, 0, false},
                      Case{"FileDataLast", message(0x11, 3, 12), Kind::FileDataLast, 12, true},
                      Case{"FileDataShorterThanItsLength", message(0x10, 128, 511), Kind::Malformed, 0, false},
                      Case{"FileDataHugeLength", message(0x10, 0xFFFFFF, 16), Kind::Malformed, 0, false},
                      // A broken last message still ends the stream.
                      Case{"FileDataLastShort", message(0x11, 10, 4), Kind::Malformed, 0, true},
                      Case{"FileReadEnd", message(0x12, 0, 0), Kind::FileReadEnd, 0, true},
                      Case{"PlaybackEnded", message(0xA1, 0, 0), Kind::PlaybackEnded, 0, false},
                      Case{"RecordingEnded", message(0xA2, 0, 4), Kind::RecordingEnded, 0, false},
                      Case{"PlaybackEndedLongerLengthField", message(0xA1, 3, 4), Kind::PlaybackEnded, 0, false},
                      Case{"RecordingEndedHugeLengthField", message(0xA2, 0xFFFFFF, 0), Kind::RecordingEnded, 0, false},
                      Case{"Progress", message(0xC1, 10, 40), Kind::Progress, 0, false},
                      Case{"ProgressShort", message(0xC1, 10, 39), Kind::Malformed, 0, false},
                      Case{"ProgressShortLengthField", message(0xC1, 2, 39), Kind::Malformed, 0, false},
                      Case{"Samples", message(0xC2, 384, 1536), Kind::Samples, 1536, false},
                      Case{"SamplesOtherLength", message(0xC2, 383, 1532), Kind::Ignored, 0, false},
                      Case{"SamplesShort", message(0xC2, 384, 1535), Kind::Malformed, 0, false},
                      Case{"Agc", message(0xC3, 1, 4), Kind::Agc, 0, false},
                      Case{"AgcNoByte", message(0xC3, 0, 0), Kind::Malformed, 0, false},
                      Case{"UnknownType", message(0x55, 0xFFFFFF, 0), Kind::Ignored, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataMessage, Fields)
{
    Bytes p = message(0xC1, 10, 40);
    // Writes five little-endian 64-bit values with the low byte v + 1 and the top byte 0x10. The
    // low byte catches swapped fields, the top byte a value read with fewer than eight bytes.
    for (int v = 0; v < 5; ++v)
        for (int i = 0; i < 8; ++i)
            p[4 + 8 * static_cast<std::size_t>(v) + static_cast<std::size_t>(i)] =
                i == 0 ? static_cast<std::uint8_t>(v + 1) : (i == 7 ? 0x10 : 0);
    const auto m = parseDataMessage(p);
    EXPECT_EQ(m.status.first, 0x1000000000000001ull);
    EXPECT_EQ(m.status.rx_position, 0x1000000000000002ull);
    EXPECT_EQ(m.status.rx_total, 0x1000000000000003ull);
    EXPECT_EQ(m.status.tx_position, 0x1000000000000004ull);
    EXPECT_EQ(m.status.tx_total, 0x1000000000000005ull);

    Bytes a = message(0xC3, 1, 4);
    a[4] = 42;
    EXPECT_EQ(parseDataMessage(a).atten, 42);
    EXPECT_EQ(parseDataMessage(a).type, 0xC3);
}

// Whatever arrives, the payload lies inside the message.
TEST(DataMessage, RandomMessagesStayInside)
{
    std::mt19937 rng(5);
    const std::uint8_t types[] = {0x10, 0x11, 0x12, 0xA1, 0xA2, 0xC1, 0xC2, 0xC3, 0x00, 0xFF};
    for (int i = 0; i < 20000; ++i) {
        // A third of the messages get 384 words, the length the samples type needs, which plain
        // random lengths would seldom hit.
        const std::uint32_t words = rng() % 3 == 0 ? 384 : rng() % 600;
        const Bytes m = message(types[rng() % 10], words, rng() % 2000);
        // Keeps between zero bytes and the whole message, so cuts inside the header occur too.
        const Bytes cut(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(rng() % (m.size() + 1)));
        const auto d = parseDataMessage(cut);
        if (!d.payload.empty()) {
            ASSERT_GE(d.payload.data(), cut.data() + 4);
            ASSERT_LE(d.payload.data() + d.payload.size(), cut.data() + cut.size());
        }
    }
}

TEST(DataMessage, DroppedAreCounted)
{
    StreamCask::DroppedMessages dropped;
    const Bytes bad = {1};
    for (int i = 0; i < 3; ++i) dropped.drop(parseDataMessage(bad), bad.size());
    EXPECT_EQ(dropped.count(), 3u);
}

} // namespace
