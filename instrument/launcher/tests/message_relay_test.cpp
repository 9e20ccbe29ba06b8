// The USB data relay against a model: random messages fed in random pieces,
// device connections that end inside a message, PC streams that are
// replaced part way, random amounts passed on. Every PC stream must parse
// into whole, correct messages in order; a message cut on the device side is
// never passed on; at most one message is lost per replaced PC stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "launcher/message_relay.hpp"
#include "linklib/wire.hpp"

namespace {

using dockard::MessageRelay;
using Bytes = std::vector<std::uint8_t>;

// Message `index` with `words` payload words: word k holds index << 12 | k.
Bytes message(std::uint32_t index, std::uint32_t words)
{
    Bytes m;
    wire::put_u32(m, 0x10u << 24 | words);
    for (std::uint32_t k = 0; k < words; ++k)
        wire::put_u32(m, index << 12 | k);
    wire::put_u32(m, wire::kDataTrailer);
    return m;
}

void feed(MessageRelay& relay, const std::uint8_t* p, std::size_t n)
{
    std::memcpy(relay.reserve(n), p, n);
    relay.commit(n);
}

// The indices of the whole messages at the front of a PC stream; fails the
// test on anything that is not a correct message. A cut-off last message
// is allowed only where `may_end_inside` (the stream was replaced).
std::vector<std::uint32_t> parse(const Bytes& s, bool may_end_inside)
{
    std::vector<std::uint32_t> out;
    std::size_t at = 0;
    while (s.size() - at >= 4) {
        const std::uint32_t header = wire::get_u32(s.data() + at);
        const std::uint32_t words = header & 0xFFFFFF;
        const std::size_t size = 8 + 4 * std::size_t{words};
        if (s.size() - at < size)
            break;
        EXPECT_EQ(header >> 24, 0x10u);
        EXPECT_EQ(wire::get_u32(s.data() + at + size - 4), wire::kDataTrailer) << "out of step at " << at;
        std::uint32_t index = words ? wire::get_u32(s.data() + at + 4) >> 12 : ~0u;
        for (std::uint32_t k = 0; k < words; ++k)
            EXPECT_EQ(wire::get_u32(s.data() + at + 4 + 4 * k), index << 12 | k);
        out.push_back(index);
        at += size;
    }
    if (!may_end_inside) {
        EXPECT_EQ(at, s.size()) << "a stream ends inside a message";
    }
    return out;
}

class RelayModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(RelayModel, StreamsCarryWholeMessagesInOrder)
{
    std::mt19937 rng(GetParam());
    auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };

    // Every message has at least one word, so its index can be read back.
    constexpr std::uint32_t kMessages = 400;
    std::vector<Bytes> messages;
    for (std::uint32_t i = 0; i < kMessages; ++i)
        messages.push_back(message(i, static_cast<std::uint32_t>(pick(1, pick(0, 3) == 0 ? 70000 : 300))));

    MessageRelay relay;
    std::vector<bool> cut(kMessages, false);   // lost on the device side
    std::vector<bool> whole(kMessages, false); // fed completely
    std::vector<Bytes> streams(1);
    std::size_t replaced = 0;

    std::uint32_t current = 0;
    std::size_t offset = 0; // into messages[current]
    while (current < kMessages) {
        switch (pick(0, 9)) {
        case 0: // the device connection ends, maybe inside a message
            if (offset > 0) {
                cut[current] = true;
                ++current;
                offset = 0;
            }
            relay.device_ended();
            break;
        case 1: // a new PC stream
            streams.emplace_back();
            relay.new_stream();
            ++replaced;
            break;
        case 2:
        case 3:
        case 4: { // the PC takes some
            const auto ready = relay.ready();
            const std::size_t n = std::min(ready.size(), pick(0, 200000));
            streams.back().insert(streams.back().end(), ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
            relay.consume(n);
            break;
        }
        default: { // the device sends a piece
            std::size_t n = pick(1, pick(0, 1) ? 16 : 100000);
            while (n > 0 && current < kMessages) {
                const Bytes& m = messages[current];
                const std::size_t take = std::min(n, m.size() - offset);
                feed(relay, m.data() + offset, take);
                offset += take;
                n -= take;
                if (offset == m.size()) {
                    whole[current] = true;
                    ++current;
                    offset = 0;
                }
            }
        }
        }
    }
    // Drain.
    const auto rest = relay.ready();
    streams.back().insert(streams.back().end(), rest.begin(), rest.end());
    relay.consume(rest.size());
    EXPECT_EQ(relay.buffered(), 0u);

    std::vector<std::uint32_t> got;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        auto indices = parse(streams[s], s + 1 < streams.size());
        got.insert(got.end(), indices.begin(), indices.end());
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end())
        << "messages out of order or twice";
    std::size_t lost = 0;
    for (std::uint32_t i = 0; i < kMessages; ++i) {
        const bool received = std::binary_search(got.begin(), got.end(), i);
        if (cut[i]) {
            EXPECT_FALSE(received) << "message " << i << " was cut by the device yet passed on";
        }
        if (whole[i] && !received)
            ++lost;
    }
    EXPECT_LE(lost, replaced) << "more messages lost than PC streams replaced";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RelayModel, ::testing::Range(1u, 41u));

TEST(MessageRelay, EmptyMessageAndOneBytePieces)
{
    MessageRelay relay;
    const Bytes m = message(0, 0);
    ASSERT_EQ(m.size(), 8u);
    for (std::size_t i = 0; i < m.size(); ++i) {
        EXPECT_TRUE(relay.ready().empty()) << "passed on before it was whole, at byte " << i;
        feed(relay, &m[i], 1);
    }
    ASSERT_EQ(relay.ready().size(), 8u);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), relay.ready().begin()));
}

TEST(MessageRelay, NewStreamKeepsMessagesNoneOfWhichHasGone)
{
    MessageRelay relay;
    const Bytes a = message(1, 3), b = message(2, 5);
    feed(relay, a.data(), a.size());
    feed(relay, b.data(), b.size());
    relay.new_stream();
    EXPECT_EQ(relay.ready().size(), a.size() + b.size());
    relay.consume(a.size() + 1); // all of a and a byte of b
    relay.new_stream();          // the rest of b is dropped
    EXPECT_TRUE(relay.ready().empty());
    EXPECT_EQ(relay.buffered(), 0u);
}

TEST(MessageRelay, HighWaterCountsWholeMessagesOnly)
{
    MessageRelay relay;
    // One message larger than the high water, arriving in pieces: reading
    // must go on until it is whole, or it would never be.
    const Bytes big = message(3, static_cast<std::uint32_t>(MessageRelay::kHighWater / 4 + 10));
    for (std::size_t at = 0; at + 65536 < big.size(); at += 65536) {
        ASSERT_TRUE(relay.wants_more());
        feed(relay, big.data() + at, 65536);
    }
    const std::size_t fed = (big.size() - 65537) / 65536 * 65536 + 65536;
    feed(relay, big.data() + fed, big.size() - fed);
    EXPECT_EQ(relay.ready().size(), big.size());
    EXPECT_FALSE(relay.wants_more());
}

} // namespace
