// A frame sent in pieces (header, payload, trailer) is the frame
// encode_frame builds whole, in both forms.
#include <gtest/gtest.h>

#include "linklib/wire.hpp"

namespace {

class FrameHeader : public testing::TestWithParam<std::size_t> {};

TEST_P(FrameHeader, PiecesMakeTheWholeFrame)
{
    std::vector<std::uint8_t> payload(GetParam());
    // Multiplying by 7 gives 256 different byte values before the pattern repeats, so a shifted or
    // lost piece shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t header[8];
    const std::size_t n = wire::frame_header(0x35, 0x9C, payload.size(), header);
    std::vector<std::uint8_t> pieces(header, header + n);
    pieces.insert(pieces.end(), payload.begin(), payload.end());
    pieces.push_back(wire::kTrailer);
    EXPECT_TRUE(pieces == wire::encode_frame(0x35, 0x9C, payload));
    EXPECT_EQ(n, payload.size() > wire::kMaxShortPayload ? 8u : 4u);
}

// The sizes cover both sides of the switch in header form: kMaxShortPayload still gets 4 bytes,
// one byte more gets 8. Zero and kMaxPayload are the ends.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameHeader,
                         testing::Values(0, 1, wire::kMaxShortPayload, wire::kMaxShortPayload + 1, 65024 + 16,
                                         wire::kMaxPayload));

} // namespace
