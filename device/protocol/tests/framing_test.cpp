// Frame cutting against a small reference parser that reads the whole
// stream at once; the real cutter sees the same bytes in random pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "protocol/framing.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
// One byte more than the largest frame: 8 header bytes, 0x400000 payload bytes and the trailer
// make 0x400009.
constexpr std::size_t kBuffer = 0x40000A; // the USB receive buffer

// Reads four bytes at p, lowest first. The caller must have checked that p + 3 is inside s. Each
// byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign bit
// of an int.
std::uint32_t le32_at(const bytes& s, std::size_t p)
{
    return std::uint32_t(s[p]) | std::uint32_t(s[p + 1]) << 8 | std::uint32_t(s[p + 2]) << 16 |
           std::uint32_t(s[p + 3]) << 24;
}

// What a stream must cut into, decided with all bytes in view. `rest` is
// how many trailing bytes are still undecided.
struct reference_result {
    std::vector<bytes> frames;
    std::size_t rest = 0;
};

// p moves forward by a whole frame or by a single byte, and the loop stops at the first position
// that cannot be decided yet. Everything from there on counts as rest, even if a complete frame
// lies further along.
reference_result reference_cut(const bytes& s)
{
    reference_result r;
    std::size_t p = 0;
    for (;;) {
        std::size_t left = s.size() - p;
        // The smallest frame is five bytes: code, tag, two length bytes and the trailer.
        if (left < 5)
            break;
        // 0xFFFF in the length field announces a 32-bit length in the next four bytes, so the
        // short form carries at most 0xFFFE payload bytes.
        std::uint16_t field = std::uint16_t(s[p + 2] | s[p + 3] << 8);
        std::uint64_t size;
        if (field == 0xFFFF) {
            if (left < 9)
                break;
            // The sum is taken in 64 bits: 0xFFFFFFFF + 9 is 0x100000008 here, but would be 8 in
            // 32 bits and pass the limit check below.
            size = std::uint64_t(le32_at(s, p + 4)) + 9;
            // Decided from the header alone, before the wait for the payload. Otherwise a nonsense
            // length would hold up the stream for data that may not come.
            if (size > 0x400009) {
                ++p;
                continue;
            }
        } else {
            size = std::uint64_t(field) + 5;
        }
        // Has to come before the trailer check, which reads the last byte of the claimed frame.
        if (left < size)
            break;
        // A wrong trailer costs one byte, not the claimed size, because a real frame may begin
        // inside the bytes that the false header claimed.
        if (s[p + size - 1] != 0xAA) {
            ++p;
            continue;
        }
        r.frames.emplace_back(s.begin() + std::ptrdiff_t(p), s.begin() + std::ptrdiff_t(p + size));
        p += size;
    }
    r.rest = s.size() - p;
    return r;
}

// Feeds the stream in random pieces, as reads from a socket arrive, never
// more than the buffer holds, and cuts after every piece.
reference_result streamed_cut(const bytes& s, std::mt19937& rng, std::size_t max_piece)
{
    reference_result r;
    // Kept between calls to save allocating over 4 MiB each time. Old contents do not matter,
    // since fill starts at 0 and bounds what the cutter is shown.
    static std::vector<std::uint8_t> buffer(kBuffer);
    std::size_t fill = 0;
    std::size_t p = 0;
    std::uniform_int_distribution<std::size_t> piece(1, max_piece);
    while (p < s.size()) {
        // The last term is the free space, so fill stays within kMaxFrame and the subtraction
        // cannot go below zero.
        std::size_t n = std::min({piece(rng), s.size() - p, framing::kMaxFrame - fill});
        EXPECT_GT(n, 0u) << "buffer full without a decision";
        // EXPECT does not leave the function, so without this break a full buffer would loop
        // forever.
        if (n == 0)
            break;
        std::copy_n(s.begin() + std::ptrdiff_t(p), n, buffer.begin() + std::ptrdiff_t(fill));
        fill += n;
        p += n;
        // One piece can complete several frames, so cutting goes on until the verdict is something
        // else. find_frame may lower fill itself when it drops stray bytes, and the frame it
        // reports then starts at the front of the buffer.
        for (;;) {
            auto f = framing::find_frame(buffer.data(), &fill);
            if (f.what != framing::verdict::frame)
                break;
            EXPECT_EQ(f.payload_offset + f.payload_length + 1, f.size);
            r.frames.emplace_back(buffer.begin(), buffer.begin() + std::ptrdiff_t(f.size));
            // Must follow the copy above, because it takes the frame's bytes out of the buffer.
            framing::consume(buffer.data(), &fill, f.size);
        }
    }
    r.rest = fill;
    return r;
}

// Builds a well-formed frame with a random payload. In the short form length must stay below
// 0xFFFF, which would read as the extended marker. The payload may contain 0xAA, as the length and
// not the trailer value decides where a frame ends.
bytes frame(std::uint8_t code, std::uint8_t tag, std::size_t length, bool extended, std::mt19937& rng)
{
    bytes f{code, tag};
    if (extended) {
        f.insert(f.end(), {0xFF, 0xFF, std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16),
                           std::uint8_t(length >> 24)});
    } else {
        f.insert(f.end(), {std::uint8_t(length), std::uint8_t(length >> 8)});
    }
    // Drawn as int because the standard does not allow this distribution for 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < length; ++i)
        f.push_back(std::uint8_t(byte(rng)));
    f.push_back(0xAA);
    return f;
}

// The order matters: random_stream casts a number from 0 to 5 to this type, and draws only 0 or 1
// when it wants valid frames.
enum class piece_kind { short_frame, extended_frame, garbage, bad_trailer, oversize, zeros };

// A random stream of frames, garbage, broken frames and oversize headers.
bytes random_stream(std::mt19937& rng, int pieces, bool only_frames)
{
    bytes s;
    std::uniform_int_distribution<int> kind(0, only_frames ? 1 : 5);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> small(0, 64);
    std::uniform_int_distribution<int> one_in(0, 19);
    for (int i = 0; i < pieces; ++i) {
        auto code = std::uint8_t(byte(rng)), tag = std::uint8_t(byte(rng));
        // About one length in twenty is 65 to 3000, so the second length byte is used as well. It
        // is drawn for every kind, including those that ignore it.
        std::size_t length = one_in(rng) == 0 ? std::uniform_int_distribution<std::size_t>(65, 3000)(rng) : small(rng);
        switch (piece_kind(kind(rng))) {
        case piece_kind::short_frame: {
            auto f = frame(code, tag, length, false, rng);
            s.insert(s.end(), f.begin(), f.end());
            break;
        }
        case piece_kind::extended_frame: {
            auto f = frame(code, tag, length, true, rng);
            s.insert(s.end(), f.begin(), f.end());
            break;
        }
        case piece_kind::garbage:
            for (std::size_t n = 1 + small(rng) % 8; n > 0; --n)
                s.push_back(std::uint8_t(byte(rng)));
            break;
        case piece_kind::bad_trailer: {
            auto f = frame(code, tag, length, one_in(rng) < 5, rng);
            f.back() = std::uint8_t(byte(rng) | 1); // never 0xAA
            if (f.back() == 0xAA)
                f.back() = 0xAB;
            s.insert(s.end(), f.begin(), f.end());
            break;
        }
        case piece_kind::oversize: {
            // Lengths just past the limit and near 2^32 (which must not wrap).
            std::uint32_t big =
                one_in(rng) < 10 ? 0x400001u + std::uint32_t(small(rng)) : 0xFFFFFFFFu - std::uint32_t(small(rng) % 9);
            // Only the header is written, so the next piece's bytes follow directly. 0x400001
            // gives a size of 0x40000A, one over the limit; the high values, from 0xFFFFFFF7 up,
            // would wrap to between 0 and 8 in 32 bits.
            s.insert(s.end(), {code, tag, 0xFF, 0xFF, std::uint8_t(big), std::uint8_t(big >> 8),
                               std::uint8_t(big >> 16), std::uint8_t(big >> 24)});
            break;
        }
        // Zeros read as headers of empty frames with a wrong trailer and go one by one, but four
        // zeros that happen to precede an 0xAA are a valid frame.
        case piece_kind::zeros: s.insert(s.end(), 1 + small(rng), 0); break;
        }
    }
    return s;
}

TEST(Framing, RandomStreamsCutLikeTheReference)
{
    for (unsigned seed = 1; seed <= 400; ++seed) {
        std::mt19937 rng(seed);
        bytes s = random_stream(rng, 60, false);
        auto expected = reference_cut(s);
        // From single bytes up to pieces that can hold many frames. The result must not depend on
        // the split, so one reference serves all four runs.
        for (std::size_t max_piece : {std::size_t(1), std::size_t(7), std::size_t(100), std::size_t(100000)}) {
            auto got = streamed_cut(s, rng, max_piece);
            ASSERT_EQ(got.frames, expected.frames) << "seed " << seed << " pieces up to " << max_piece;
            ASSERT_EQ(got.rest, expected.rest) << "seed " << seed;
        }
    }
}

// The expected frames are the ones sent, so this test does not lean on the reference parser. Each
// call asks for one piece, which makes each element of sent exactly one frame.
TEST(Framing, CleanStreamsGiveBackEveryFrameInOrder)
{
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        std::vector<bytes> sent;
        bytes s;
        for (int i = 0; i < 40; ++i) {
            sent.push_back(random_stream(rng, 1, true));
            s.insert(s.end(), sent.back().begin(), sent.back().end());
        }
        auto got = streamed_cut(s, rng, 1 + seed % 50);
        ASSERT_EQ(got.frames, sent) << "seed " << seed;
        ASSERT_EQ(got.rest, 0u);
    }
}

// Largest frames: the limit itself is accepted, one more byte is not, and the
// largest frame fits the receive buffer however it is split.
TEST(Framing, ExtendedLimit)
{
    std::mt19937 rng(7);
    bytes biggest = frame(0x35, 9, 0x400000, true, rng);
    ASSERT_EQ(biggest.size(), 0x400009u);
    // The stray bytes form false short headers with the frame's own first bytes. 01 02 03 35
    // claims 0x3503 + 5 = 13576 bytes, so the cutter must wait for that many before it can drop
    // the first one.
    bytes s = {1, 2, 3};
    s.insert(s.end(), biggest.begin(), biggest.end());
    auto got = streamed_cut(s, rng, 1 << 20);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], biggest);

    bytes over = {0x35, 9, 0xFF, 0xFF, 0x01, 0x00, 0x40, 0x00, 0x00};
    auto r = framing::scan(over.data(), over.size());
    EXPECT_EQ(r.what, framing::verdict::drop_byte);
}

struct scan_case {
    const char* name;
    bytes buffer;
    framing::verdict what;
    // Compared only when the expected verdict is a frame.
    std::size_t size;
};

void PrintTo(const scan_case& c, std::ostream* os) { *os << c.name; }

class FramingScan : public ::testing::TestWithParam<scan_case> {};

TEST_P(FramingScan, Verdict)
{
    const auto& c = GetParam();
    auto r = framing::scan(c.buffer.data(), c.buffer.size());
    EXPECT_EQ(r.what, c.what);
    if (c.what == framing::verdict::frame) {
        EXPECT_EQ(r.size, c.size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingScan,
    ::testing::Values(
        scan_case{"empty", {}, framing::verdict::need_more, 0},
        scan_case{"four_bytes", {0x21, 1, 0, 0}, framing::verdict::need_more, 0},
        scan_case{"empty_payload", {0x21, 1, 0, 0, 0xAA}, framing::verdict::frame, 5},
        scan_case{"short_incomplete", {0x21, 1, 4, 0, 1, 2, 3, 4}, framing::verdict::need_more, 0},
        scan_case{"short_complete", {0x21, 1, 4, 0, 1, 2, 3, 4, 0xAA, 0x55}, framing::verdict::frame, 9},
        scan_case{"bad_trailer", {0x21, 1, 4, 0, 1, 2, 3, 4, 0xAB}, framing::verdict::drop_byte, 0},
        scan_case{"extended_header_short", {0x21, 1, 0xFF, 0xFF, 0, 0, 0, 0}, framing::verdict::need_more, 0},
        scan_case{"extended_empty", {0x21, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0xAA}, framing::verdict::frame, 9},
        scan_case{"extended_one", {0x21, 1, 0xFF, 0xFF, 1, 0, 0, 0, 7, 0xAA}, framing::verdict::frame, 10},
        scan_case{"extended_oversize", {0x21, 1, 0xFF, 0xFF, 1, 0, 0x40, 0, 0}, framing::verdict::drop_byte, 0},
        // 0xFFFFFFF8 + 9 wraps to 1 in 32 bits, and byte 0 is 0xAA.
        scan_case{"extended_wraps", {0xAA, 1, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF, 0}, framing::verdict::drop_byte, 0},
        scan_case{"extended_limit_waits", {0x21, 1, 0xFF, 0xFF, 0, 0, 0x40, 0, 0}, framing::verdict::need_more, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, GarbageIsDroppedAndCompactedOnce)
{
    bytes b = {0x13, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};
    // 13 37 00 | 00 00 00 00 AA: the stray bytes go, the frame stays at the front.
    std::size_t fill = b.size();
    auto r = framing::find_frame(b.data(), &fill);
    ASSERT_EQ(r.what, framing::verdict::frame);
    // Three bytes were dropped by find_frame itself, and the trailer at index 4 shows that the
    // frame was moved to the front.
    EXPECT_EQ(fill, 5u);
    EXPECT_EQ(b[4], 0xAA);
    framing::consume(b.data(), &fill, r.size);
    EXPECT_EQ(fill, 0u);
}

} // namespace
