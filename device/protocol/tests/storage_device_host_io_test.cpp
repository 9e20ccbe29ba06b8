// Host block I/O through the whole program: FILE_WRITE and FILE_READ on the
// control channel, streamed downloads (FILE_READ_ASYNC) on the data channel
// with the host's back-pressure flag and cancel.
#include "storage_device_fixture.hpp"

using namespace storage_device;

namespace {

class HostIo : public StorageDevice {
protected:
    knobs conf() override { return {{"ssd_capacity", "268435456"}}; }

    std::uint8_t happy(bool on) { return cmd(0x39, bytes{static_cast<std::uint8_t>(on ? 1 : 0)}).code; }
};

// One FILE_WRITE as large as the native stream takes (frames below 2 MiB:
// 2 MiB less one block of data), small ones around it, read back
// block-wise and as a streamed download of the whole file.
TEST_F(HostIo, WritesComeBackByReadAndByStream)
{
    const std::uint64_t blocks = 0x400000 / B + 700; // several download chunks, the last a part one
    const std::uint64_t id = create(blocks, {}, "io");
    bytes expected = pattern(blocks * B, 1);
    // Blocks 0-2 and the tail by small writes, the middle by one big one.
    const std::uint64_t big_first = 3;
    const std::uint64_t big_blocks = 0x200000 / B - 1;
    ASSERT_EQ(write(id, 0, bytes(expected.begin(), expected.begin() + 3 * B)), 0x35);
    ASSERT_EQ(
        write(id, big_first, bytes(expected.begin() + big_first * B, expected.begin() + (big_first + big_blocks) * B)),
        0x35);
    upload(id, big_first + big_blocks, bytes(expected.begin() + (big_first + big_blocks) * B, expected.end()), 97);
    // The blocks before the tail have landed too (FILE_READ sees them).
    auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::uint32_t per_read = 65535 / B;
    for (std::uint64_t at_block = 0; at_block < big_first + big_blocks; at_block += per_read) {
        std::uint32_t n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(per_read, big_first + big_blocks - at_block));
        bytes want(expected.begin() + at_block * B, expected.begin() + (at_block + n) * B);
        bytes got;
        while ((got = read(id, at_block, n)) != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(got, want) << "blocks from " << at_block;
    }

    // The whole file, streamed: 0x10 ... 0x11, exactly the file's bytes.
    auto got = stream(id, 0, static_cast<std::uint32_t>(blocks));
    const std::size_t chunks = (blocks * B + 0x3FFFF) / 0x40000;
    ASSERT_EQ(got.size(), chunks);
    bytes all;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, i + 1 < chunks ? 0x10 : 0x11) << "chunk " << i;
        EXPECT_EQ(got[i].payload.size(), 0x40000u);
        all.insert(all.end(), got[i].payload.begin(), got[i].payload.end());
    }
    all.resize(expected.size());
    EXPECT_TRUE(all == expected);
    // A range inside the file, starting off a chunk boundary.
    auto part = download(id, 1001, 3000);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin() + 1001 * B));
    EXPECT_TRUE(errors().empty());
}

struct LengthCase {
    const char* name;
    std::int64_t blocks; // data length in blocks ...
    std::int64_t extra;  // ... plus these bytes
    bool accepted;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class WriteLength : public HostIo, public testing::WithParamInterface<LengthCase> {};

// FILE_WRITE takes 16 header bytes and whole blocks.
TEST_P(WriteLength, WholeBlocksOnly)
{
    const auto& c = GetParam();
    const std::uint64_t id = create(10, {}, "w");
    const std::int64_t n = c.blocks * B + c.extra;
    bytes data = pattern(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 2);
    bytes p = id_bytes(id);
    append(p, std::uint64_t{1});
    p.insert(p.end(), data.begin(), data.end());
    p.resize(static_cast<std::size_t>(16 + n)); // shorter than the header when n < 0
    auto r = cmd(0x35, p);
    auto texts = errors();
    if (c.accepted) {
        EXPECT_EQ(r.code, 0x35);
        EXPECT_TRUE(texts.empty());
        if (c.blocks > 0) {
            bytes got;
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while ((got = read(id, 1, static_cast<std::uint32_t>(c.blocks))) != data &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_EQ(got, data);
        }
    } else {
        EXPECT_EQ(r.code, 0x7F);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].substr(11), "FILE_WRITE : Incorrect payload length");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteLength,
                         testing::Values(LengthCase{"header_short", 0, -1, false},
                                         LengthCase{"header_only", 0, 0, true}, LengthCase{"one_byte", 0, 1, false},
                                         LengthCase{"block_less_one", 1, -1, false},
                                         LengthCase{"one_block", 1, 0, true},
                                         LengthCase{"two_blocks_and_one", 2, 1, false},
                                         LengthCase{"nine_blocks", 9, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// FILE_READ replies stay below 64 KiB.
TEST_F(HostIo, ReadsStayBelow64KiB)
{
    const std::uint32_t most = 65535 / B;
    const std::uint64_t id = create(most + 1, {}, "r");
    bytes data = pattern((most + 1) * B, 3);
    upload(id, 0, data);
    std::uint8_t code = 0;
    auto got = read(id, 0, most, &code);
    EXPECT_EQ(code, 0x34);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()) && got.size() == most * B);
    read(id, 0, most + 1, &code);
    EXPECT_EQ(code, 0x7F);
    auto texts = errors();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(11), "FILE_READ : Incorrect payload length");
}

// While the host is not happy the download holds back; it goes on when the
// host is happy again.
TEST_F(HostIo, StreamWaitsForAHappyHost)
{
    const std::uint64_t blocks = 3 * 0x40000 / B;
    const std::uint64_t id = create(blocks, {}, "s");
    bytes data = pattern(blocks * B, 4);
    upload(id, 0, data, 1024);
    ASSERT_EQ(happy(false), 0x39);
    bytes p = id_bytes(id);
    append(p, std::uint64_t{0});
    append(p, static_cast<std::uint32_t>(blocks));
    ASSERT_EQ(cmd(0x37, p).code, 0x37);
    EXPECT_TRUE(none_of({0x10, 0x11, 0x12}, 1000ms)) << "data came while the host was not happy";
    ASSERT_EQ(happy(true), 0x39);
    bytes all;
    for (int i = 0; i < 3; ++i) {
        auto m = next({0x10, 0x11, 0x12});
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, i < 2 ? 0x10 : 0x11);
        all.insert(all.end(), m->payload.begin(), m->payload.end());
    }
    EXPECT_TRUE(all == data);
    EXPECT_TRUE(none_of({0x10, 0x11, 0x12}, 300ms));
    EXPECT_TRUE(errors().empty());
}

// A cancelled download ends with exactly one 0x12 and sends nothing after it.
TEST_F(HostIo, CancelEndsWithOne0x12)
{
    const std::uint64_t blocks = 64 * 0x40000 / B; // 64 chunks
    const std::uint64_t id = create(blocks, {}, "c");
    ASSERT_EQ(happy(false), 0x39); // hold it at its first chunk
    bytes p = id_bytes(id);
    append(p, std::uint64_t{0});
    append(p, static_cast<std::uint32_t>(blocks));
    ASSERT_EQ(cmd(0x37, p).code, 0x37);
    ASSERT_EQ(cmd(0x38).code, 0x38);
    ASSERT_EQ(happy(true), 0x39);
    std::size_t more = 0;
    std::optional<DataMessage> end;
    while (!end) {
        auto m = next({0x10, 0x11, 0x12});
        ASSERT_TRUE(m) << "no 0x12";
        ASSERT_NE(m->type, 0x11) << "ran to its end";
        if (m->type == 0x12)
            end = std::move(m);
        else
            ++more;
    }
    EXPECT_TRUE(end->payload.empty());
    EXPECT_LE(more, 1u) << "chunks after the cancel";
    EXPECT_TRUE(none_of({0x10, 0x11, 0x12}, 500ms));

    // The next download is whole again.
    auto again = stream(id, 0, 10);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].type, 0x11);
    EXPECT_TRUE(errors().empty());
}

} // namespace
