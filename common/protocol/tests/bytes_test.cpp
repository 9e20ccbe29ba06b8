/*
 * Checks the wire primitives and the payload layouts built on them, with byte strings and buffers
 * made in memory, so no device or connection is needed. The first tests pin down byte order and
 * the sticky failure state of the reader and writer. The random test then plays the two against
 * each other, and the later ones rely on that behaviour for data-channel messages, layout sizes
 * and the gap list. Cutting an encoded payload short and decoding the rest is the recurring way to
 * show that truncated input is noticed.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/protocol/bytes.hpp"
#include "common/protocol/data_messages.hpp"
#include "common/protocol/layouts.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteReader, FieldsAreLittleEndianAndPacked)
{
    // The 17 bytes are used up exactly by fields of 1, 2, 4, 2, 4 and 4 bytes, so all but the
    // first start at an odd offset. 00 00 80 3F is 0x3F800000, the float 1.0, and FE FF FF FF is
    // -2.
    const Bytes b{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0x80, 0x3F, 0xFE, 0xFF, 0xFF, 0xFF};
    protocol::byte_reader r(b);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u16(), 0x0302);
    EXPECT_EQ(r.u32(), 0x07060504u);
    EXPECT_EQ(r.u16(), 0x0908);
    EXPECT_FLOAT_EQ(r.f32(), 1.0f);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.left(), 0u);
    EXPECT_TRUE(r.ok());
}

TEST(ByteReader, APastTheEndReadTakesNothingYieldsZeroAndStaysFailed)
{
    const Bytes b{1, 2, 3};
    protocol::byte_reader r(b);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.left(), 3u) << "a failed read takes nothing";
    // Three bytes are still left, so a u8 would fit; the zero comes from the earlier failure, not
    // from a lack of data.
    EXPECT_EQ(r.u8(), 0) << "a failed reader reads nothing more";
    EXPECT_TRUE(r.bytes(1).empty());
}

TEST(ByteWriter, AFixedBufferIsNeverOverrun)
{
    std::uint8_t room[7] = {};
    std::uint8_t guard = 0xEE;
    // The writer gets six of the seven bytes, which leaves room[6] outside its span to serve as
    // the guard.
    protocol::byte_writer w(std::span<std::uint8_t>(room, 6));
    w.u32(0x04030201);
    EXPECT_TRUE(w.ok());
    w.u32(0xFFFFFFFF); // does not fit
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.size(), 4u);
    room[6] = guard;
    // Bytes 4 and 5 are still free, so this write is refused only because the writer has already
    // failed.
    w.u8(9);
    EXPECT_EQ(room[4], 0) << "a failed writer writes nothing more";
    EXPECT_EQ(room[6], guard);
    EXPECT_EQ(Bytes(room, room + 4), (Bytes{1, 2, 3, 4}));
}

TEST(ByteWriter, AGrowingWriterKeepsToItsLimit)
{
    protocol::byte_writer w(0, 10);
    // 8 + 2 bytes land exactly on the limit of 10, which must still count as fitting.
    w.u64(1).u16(2);
    EXPECT_TRUE(w.ok());
    w.u8(3);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.take().size(), 10u);
}

// Random sequences of fields come back as they went in, and any cut of the
// bytes fails the reader at the first field it cuts.
TEST(ByteReaderWriter, RandomFieldSequencesRoundTripAndCutsFail)
{
    // The fixed seed gives the same sequences on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 500; ++round) {
        const int n = static_cast<int>(rng() % 12);
        std::vector<std::pair<int, std::uint64_t>> fields;
        protocol::byte_writer w;
        std::size_t size = 0;
        for (int i = 0; i < n; ++i) {
            const int kind = static_cast<int>(rng() % 4);
            const std::uint64_t v = rng();
            fields.emplace_back(kind, v);
            switch (kind) {
            case 0: w.u8(static_cast<std::uint8_t>(v)), size += 1; break;
            case 1: w.u16(static_cast<std::uint16_t>(v)), size += 2; break;
            case 2: w.u32(static_cast<std::uint32_t>(v)), size += 4; break;
            default: w.u64(v), size += 8; break;
            }
        }
        const Bytes bytes = w.take();
        ASSERT_EQ(bytes.size(), size);
        // The cut ranges from 0 to size inclusive, so some rounds leave the payload whole and the
        // second reader must then succeed too.
        const std::size_t cut = size == 0 ? 0 : rng() % (size + 1);
        protocol::byte_reader whole(bytes);
        protocol::byte_reader part(std::span<const std::uint8_t>(bytes).first(cut));
        std::size_t at = 0;
        for (const auto& [kind, v] : fields) {
            const std::size_t width = kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 4 : 8;
            // A 64-bit shift by 64 is undefined, hence the separate case for width 8. For width 2
            // the mask is (1 << 16) - 1 = 0xFFFF, the part of v that the writer kept.
            const std::uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
            const std::uint64_t got = kind == 0   ? whole.u8()
                                      : kind == 1 ? whole.u16()
                                      : kind == 2 ? whole.u32()
                                                  : whole.u64();
            EXPECT_EQ(got, v & mask);
            const std::uint64_t cut_got = kind == 0   ? part.u8()
                                          : kind == 1 ? part.u16()
                                          : kind == 2 ? part.u32()
                                                      : part.u64();
            // From here `at` is the end offset of the field just read. With a u16 then a u32 and a
            // cut at 4, the first ends at 2 and reads well; the second ends at 6, so it yields 0
            // and the reader stays failed.
            at += width;
            EXPECT_EQ(part.ok(), at <= cut);
            EXPECT_EQ(cut_got, at <= cut ? v & mask : 0u);
        }
        EXPECT_TRUE(whole.ok());
        EXPECT_EQ(whole.left(), 0u);
    }
}

TEST(DataMessages, HeaderWordCarriesTypeAndWords)
{
    const protocol::data_header h{protocol::code(protocol::data_type::progress), 10};
    // The type 0xC1 sits in the top byte and the count of 10 in the low bits; the count is in
    // 4-byte words, hence 40 payload bytes below.
    EXPECT_EQ(h.word(), 0xC100000Au);
    Bytes b(4);
    protocol::store_u32(b.data(), h.word());
    const auto back = protocol::decode_data_header(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, 0xC1);
    EXPECT_EQ(back->payload_bytes(), 40u);
    EXPECT_FALSE(protocol::decode_data_header(std::span(b).first(3)));
}

TEST(DataMessages, ProgressReportNeedsAllFortyBytes)
{
    // Five different values, so fields swapped between encoder and decoder would not compare
    // equal.
    const protocol::progress_report p{1, 2, 3, 4, 5};
    protocol::byte_writer w;
    p.encode(w);
    const Bytes b = w.take();
    ASSERT_EQ(b.size(), protocol::progress_report::kSize);
    EXPECT_EQ(protocol::decode_progress(b), p);
    for (std::size_t cut = 0; cut < b.size(); ++cut)
        EXPECT_FALSE(protocol::decode_progress(std::span(b).first(cut))) << cut;
}

// Each layout's fixed part is what its encoder writes.
template <typename Layout> std::size_t written(const Layout& layout)
{
    protocol::byte_writer w;
    layout.encode(w);
    return w.size();
}

// Default-constructed layouts have empty names and no gaps, so only the fixed part is written. A
// field added to an encoder without a matching kSize change fails here.
TEST(Layouts, FixedSizesAreWhatTheEncodersWrite)
{
    EXPECT_EQ(written(protocol::receive_setting{}), protocol::receive_setting::kSize);
    EXPECT_EQ(written(protocol::tx_setup_request{}), protocol::tx_setup_request::kSize);
    EXPECT_EQ(written(protocol::file_request{}), protocol::file_request::kSize);
    EXPECT_EQ(written(protocol::file_range_request{}), protocol::file_range_request::kSize);
    EXPECT_EQ(written(protocol::word_payload{}), protocol::word_payload::kSize);
    EXPECT_EQ(written(protocol::file_metadata{}), protocol::file_metadata::kSize);
    EXPECT_EQ(written(protocol::file_list_request{}), protocol::file_list_request::kSize);
    EXPECT_EQ(written(protocol::file_list_reply_header{}), protocol::file_list_reply_header::kSize);
    EXPECT_EQ(written(protocol::file_create_request{}), protocol::file_create_request::kSize);
    EXPECT_EQ(written(protocol::file_rename_request{}), protocol::file_rename_request::kSize);
    EXPECT_EQ(written(protocol::file_metadata_request{}), protocol::file_metadata_request::kSize);
    EXPECT_EQ(written(protocol::disk_info_reply{}), protocol::disk_info_reply::kSize);
    EXPECT_EQ(written(protocol::file_info_reply{}), protocol::file_info_reply::kSize);
    EXPECT_EQ(written(protocol::file_read_request{}), protocol::file_read_request::kSize);
    EXPECT_EQ(written(protocol::file_write_header{}), protocol::file_write_header::kSize);
    EXPECT_EQ(written(protocol::correction_record{}), protocol::correction_record::kSize);
    // The extra byte is the NUL that the encoder appends even to an empty text.
    EXPECT_EQ(written(protocol::features_reply{}), protocol::features_reply::kSize + 1);
    EXPECT_EQ(written(protocol::network_setting{}), protocol::network_setting::kSize);
    EXPECT_EQ(written(protocol::network_reply{}), protocol::network_reply::kSize);
    EXPECT_EQ(written(protocol::transfer_request{}), protocol::transfer_request::kSize);
    EXPECT_EQ(written(protocol::progress_report{}), protocol::progress_report::kSize);
    // 4 + 4 + 8 header bytes and the 4 + 8 byte trailer, 28 in all; the trailer is written even
    // when no gap is listed.
    EXPECT_EQ(written(protocol::file_gaps_reply{}),
              protocol::file_gaps_reply::kHeaderSize + protocol::file_gaps_reply::kRecordedSize);
}

// A gap list reads back as written; a reply cut anywhere reads as failed,
// and a count larger than the list it carries never reads past it.
TEST(Layouts, GapListRoundTripsAndCutsFail)
{
    protocol::file_gaps_reply g;
    g.state = protocol::file_gaps_reply::kKnown;
    g.total = 30;
    g.gaps = {{5, 10}, {100, 20}};
    protocol::byte_writer w;
    g.encode(w);
    const Bytes b = w.take();
    // Two gaps of 16 bytes each end the list at 16 + 32 = 48, and the trailer brings the reply to
    // 60.
    const std::size_t listed = protocol::file_gaps_reply::kHeaderSize + 32;
    ASSERT_EQ(b.size(), listed + protocol::file_gaps_reply::kRecordedSize);
    protocol::byte_reader r(b);
    EXPECT_EQ(protocol::file_gaps_reply::decode(r), g);
    EXPECT_TRUE(r.ok());
    for (std::size_t cut = 0; cut < b.size(); ++cut) {
        protocol::byte_reader part{std::span<const std::uint8_t>(b).first(cut)};
        const auto d = protocol::file_gaps_reply::decode(part);
        // Ending right after the list: a device program that marks no
        // recordings, read as complete.
        EXPECT_EQ(part.ok(), cut == listed) << cut;
        if (cut == listed) {
            // Equality holds without the trailer because g leaves `incomplete` and `recorded` at
            // the defaults that decode starts from.
            EXPECT_EQ(d, g);
        }
    }
    protocol::file_gaps_reply cut_short;
    cut_short.incomplete = true;
    // Larger than 32 bits can hold, so a trailer field narrowed to u32 would be caught.
    cut_short.recorded = 123456789012;
    protocol::byte_writer cw;
    cut_short.encode(cw);
    const Bytes cb = cw.take();
    protocol::byte_reader cr(cb);
    EXPECT_EQ(protocol::file_gaps_reply::decode(cr), cut_short);
    EXPECT_TRUE(cr.ok());
    Bytes lying = b;
    // Offset 4 is the gap count, just after the u32 state.
    protocol::store_u32(lying.data() + 4, 0xFFFFFFFF);
    protocol::byte_reader l(lying);
    // After the two real gaps, decode takes 8 of the 12 trailer bytes as a third gap's first
    // sample, then fails on its count with 4 left, so that gap is not added.
    EXPECT_EQ(protocol::file_gaps_reply::decode(l).gaps.size(), 2u);
}

} // namespace
