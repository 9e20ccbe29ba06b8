// The payload reader and the reply writer: every field within bounds, and a
// short payload or a full reply fails instead of reading or writing past it.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/control.hpp"
#include "protocol/payload.hpp"
#include "protocol/reply.hpp"

namespace {

// The values differ from each other, so a read at a wrong offset shows up; the last two are
// letters for the text fields.
const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 'a', 'b'};

TEST(PayloadReader, FieldsAreLittleEndianAndConsecutive)
{
    payload_reader in(kBytes);
    EXPECT_EQ(in.get<std::uint8_t>(), 0x01);
    EXPECT_EQ(in.get<std::uint16_t>(), 0x0302);
    EXPECT_EQ(in.get<std::uint32_t>(), 0x07060504u);
    // 1 + 2 + 4 = 7 of the 12 bytes are used, which leaves 5. The next three go to bytes() and the
    // last two to text().
    EXPECT_EQ(in.left(), 5u);
    EXPECT_EQ(in.bytes(3).size(), 3u);
    EXPECT_EQ(in.text(), "ab");
    EXPECT_EQ(in.left(), 0u);
    EXPECT_TRUE(in.ok());
}

struct ShortCase {
    const char* name;
    std::size_t size; // bytes of kBytes offered
};

class PayloadReaderShort : public ::testing::TestWithParam<ShortCase> {};

// A u64 after a u32 needs 12 bytes; anything shorter reads zeros from the
// field that does not fit on, and says so.
TEST_P(PayloadReaderShort, ReadsPastTheEndYieldZerosAndFail)
{
    payload_reader in{std::span<const std::uint8_t>(kBytes).first(GetParam().size)};
    const auto a = in.get<std::uint32_t>();
    // With 4 bytes the first field uses everything and this one finds nothing. With 11 bytes, 7
    // are left where 8 are needed, and no partial value may come back.
    const auto b = in.get<std::uint64_t>();
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(b, 0u);
    if (GetParam().size >= 4)
        EXPECT_EQ(a, 0x04030201u);
    else
        EXPECT_EQ(a, 0u);
    // In the 11-byte case 7 bytes are still unread, yet a failed reader must not hand them out.
    EXPECT_TRUE(in.rest().empty()) << "nothing more once failed";
}

INSTANTIATE_TEST_SUITE_P(Table, PayloadReaderShort,
                         ::testing::Values(ShortCase{"empty", 0}, ShortCase{"three", 3}, ShortCase{"four", 4},
                                           ShortCase{"eleven", 11}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PayloadReader, RestIsCutAtItsLimit)
{
    payload_reader in(kBytes);
    in.get<std::uint64_t>();
    // The literal is split because a hex escape takes every hex digit that follows: "\x0Aa" would
    // be one escape instead of a newline and an 'a'.
    EXPECT_EQ(in.text(3), std::string_view("\x09\x0A"
                                           "a",
                                           3));
    EXPECT_EQ(in.left(), 1u);
}

TEST(ReplyWriter, WritesThePayloadAfterTheHeader)
{
    // The pattern covers the 4 header bytes and the byte after the payload, so a stray write on
    // either side is seen.
    std::memset(tx_buffer, 0xEE, 32);
    reply_writer out;
    out.put<std::uint32_t>(0x11223344).put<std::uint8_t>(0x55).text("xy");
    // 4 + 1 + 2 bytes: the length counts the payload without the header.
    ASSERT_EQ(out.length(), 7);
    const std::uint8_t want[] = {0xEE, 0xEE, 0xEE, 0xEE, 0x44, 0x33, 0x22, 0x11, 0x55, 'x', 'y', 0xEE};
    EXPECT_EQ(std::memcmp(tx_buffer, want, sizeof want), 0) << "header and what follows untouched";
}

TEST(ReplyWriter, ReservedRoomCanBeGivenBack)
{
    reply_writer out;
    out.put<std::uint32_t>(1);
    std::uint8_t* room = out.reserve(100);
    // 4 header bytes and the 4 bytes just put come before the reserved room.
    ASSERT_EQ(room, tx_buffer + 8);
    // 10 of the 100 reserved bytes stay in use, so the length is 4 + 10 = 14.
    out.unreserve(90);
    EXPECT_EQ(out.length(), 14);
}

TEST(ReplyWriter, AReplyThatDoesNotFitFailsAndWritesNothingMore)
{
    reply_writer out;
    // Leaves two bytes of room, too few for the 4-byte value that follows.
    ASSERT_NE(out.reserve(reply_writer::kRoom - 2), nullptr);
    const std::uint8_t guard = tx_buffer[4 + reply_writer::kRoom - 2];
    out.put<std::uint32_t>(0xFFFFFFFF);
    EXPECT_EQ(out.length(), -1);
    EXPECT_EQ(tx_buffer[4 + reply_writer::kRoom - 2], guard);
    // One byte would still fit in the two that are left, so the null comes from the earlier
    // failure and not from lack of room.
    EXPECT_EQ(out.reserve(1), nullptr) << "stays failed";
}

} // namespace
