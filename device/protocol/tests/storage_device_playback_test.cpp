// Playback through the whole program: a file uploaded with FILE_WRITE,
// TX_START on the control channel, and what the emulated DAC played (its
// capture file) compared with the file's samples.
#include "storage_device_fixture.hpp"

#include <cstdio>

using namespace storage_device;

namespace {

constexpr std::uint64_t kLoop = ~std::uint64_t(0);

// The emulated DAC waits for data the disk has not delivered instead of
// playing stale bytes (tx_underrun = wait), so the capture shows the order
// the program filled the ring in, whatever the machine's speed.
class Playback : public StorageDevice {
protected:
    knobs conf() override { return {{"sample_rate", "4e6"}, {"tx_capture", "played.raw"}, {"tx_underrun", "wait"}}; }

    // A file of `blocks` pattern blocks, uploaded; returns its id.
    std::uint64_t make(std::uint64_t blocks, const meta24& m, std::uint32_t seed)
    {
        const std::uint64_t id = create(blocks, m, "wave");
        content_ = pattern(blocks * B, seed);
        upload(id, 0, content_);
        return id;
    }

    // The file's samples as the DAC plays them: 12-bit sign-extended, or
    // 16-bit as stored (I and Q each a sample).
    std::vector<std::int16_t> samples(bool wide) const
    {
        if (!wide)
            return unpack12(content_.data(), content_.size());
        std::vector<std::int16_t> out(content_.size() / 2);
        std::memcpy(out.data(), content_.data(), out.size() * 2);
        return out;
    }

    std::uint8_t start_tx(std::uint64_t id, std::uint64_t first, std::uint64_t count)
    {
        bytes p = id_bytes(id);
        append(p, first);
        append(p, count);
        return cmd(0x04, p).code;
    }

    std::vector<std::int16_t> captured()
    {
        bytes raw = state_file("played.raw");
        std::vector<std::int16_t> out(raw.size() / 2);
        if (!out.empty())
            std::memcpy(out.data(), raw.data(), out.size() * 2);
        return out;
    }

    bytes content_;
};

struct PlayCase {
    const char* name;
    std::uint16_t format;
    std::uint64_t blocks;
    std::uint64_t first;
    std::uint64_t count;
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class PlaysExactly : public Playback, public testing::WithParamInterface<PlayCase> {};

TEST_P(PlaysExactly, TheRequestedSamples)
{
    const auto& c = GetParam();
    const bool wide = c.format == 1 || c.format == 5;
    meta24 m;
    m.format = c.format;
    const std::uint64_t id = make(c.blocks, m, c.format + 7);
    auto file = samples(wide);
    ASSERT_LT(c.first, file.size());
    const std::uint64_t expected = std::min<std::uint64_t>(c.count, file.size() - c.first);

    ASSERT_EQ(cmd(0x21, le32(1)).code, 0x21);
    ASSERT_EQ(start_tx(id, c.first, c.count), 0x04);
    auto end = next({0xA1});
    ASSERT_TRUE(end) << "no notice 0xA1";
    EXPECT_TRUE(end->payload.empty());
    auto after = next({0xC1});
    ASSERT_TRUE(after);
    EXPECT_EQ(parse_status(*after).tx_done, 0u);
    EXPECT_EQ(parse_status(*after).tx_total, 0u);

    auto played = captured();
    ASSERT_EQ(played.size(), expected);
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], file[c.first + i]) << "sample " << i;
    EXPECT_TRUE(none_of({0xA1}, 300ms));
    EXPECT_TRUE(errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaysExactly,
                         testing::Values(PlayCase{"real12_inside", 0, 300, 1500, 100001},
                                         PlayCase{"real12_whole_file_and_more", 0, 61, 0, 1000000},
                                         PlayCase{"real16_inside", 1, 300, 1001, 50000},
                                         PlayCase{"real16_to_the_end", 1, 40, 5000, kLoop - 1},
                                         PlayCase{"cplx16_inside", 5, 100, 3001, 12345}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Playback, LoopRepeatsWithoutAGapUntilCancelled)
{
    meta24 m;
    m.format = 1; // 16-bit: 2048 samples in 8 blocks
    const std::uint64_t id = make(8, m, 3);
    auto file = samples(true);
    ASSERT_EQ(start_tx(id, 0, kLoop), 0x04);
    // The capture grows while it plays; several laps of the file. It may
    // not exist yet (file_size then answers -1, which is no size at all).
    auto captured_bytes = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(dev().root() / "played.raw", ec);
        return ec ? 0 : n;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (captured_bytes() < 8 * 2 * file.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(none_of({0xA1}, 200ms)) << "a loop ended by itself";
    ASSERT_EQ(cmd(0x06).code, 0x06);
    ASSERT_TRUE(next({0xA1}));
    auto played = captured();
    ASSERT_GT(played.size(), 8 * file.size());
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], file[i % file.size()]) << "sample " << i;
    EXPECT_TRUE(none_of({0xA1}, 300ms));
    EXPECT_TRUE(errors().empty());
}

// A recording of this instrument loads the receive correction of the port
// and attenuation it was recorded with before it plays.
TEST_F(Playback, RawRecordingLoadsItsReceiveCorrectionFirst)
{
    meta24 m;
    m.format = 2;
    m.atten = 9;
    m.monitor_in = 0; // RF in: bank 1
    const std::uint64_t id = make(30, m, 11);
    auto fir = cmd(0x3C, bytes{0, 9});
    ASSERT_EQ(fir.code, 0x3C);
    ASSERT_EQ(fir.payload.size(), 84u);

    const std::size_t from = dev().output().size();
    ASSERT_EQ(start_tx(id, 77, 5000), 0x04);
    ASSERT_TRUE(next({0xA1}));
    auto file = samples(false);
    auto played = captured();
    ASSERT_EQ(played.size(), 5000u);
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], file[77 + i]) << "sample " << i;

    // The 20 coefficient words went to the FPGA, as GET_FIR reports them,
    // before the playback was set up.
    const std::string out = dev().output().substr(from);
    const auto load = out.find("RX FIR start: 1 9\r\n");
    ASSERT_NE(load, std::string::npos) << out;
    for (int k = 0; k < 20; ++k) {
        char line[40];
        std::snprintf(line, sizeof line, "RX FIR: %2d %08X\r\n", k, get_le32(fir.payload, 4 * k));
        EXPECT_NE(out.find(line, load), std::string::npos) << line;
    }
    const auto setup = out.find("TX state 1\n");
    ASSERT_NE(setup, std::string::npos);
    EXPECT_LT(load, setup);
    EXPECT_TRUE(errors().empty());
}

// Other formats leave the receive correction alone.
TEST_F(Playback, OtherFormatsLoadNoCorrection)
{
    meta24 m;
    m.format = 0;
    m.atten = 9;
    const std::uint64_t id = make(3, m, 5);
    const std::size_t from = dev().output().size();
    ASSERT_EQ(start_tx(id, 0, 100), 0x04);
    ASSERT_TRUE(next({0xA1}));
    EXPECT_EQ(dev().output().find("RX FIR start", from), std::string::npos);
}

struct RefuseCase {
    const char* name;
    std::int64_t first_from_end; // first sample, relative to the file's length
    std::uint64_t count;
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class Refused : public Playback, public testing::WithParamInterface<RefuseCase> {};

// Refused starts still get a success reply and play nothing; the next
// playback is not disturbed.
TEST_P(Refused, PlaysNothing)
{
    const auto& c = GetParam();
    meta24 m;
    const std::uint64_t id = make(3, m, 9); // 1024 12-bit samples
    const std::uint64_t length = samples(false).size();
    const std::size_t from = dev().output().size();
    ASSERT_EQ(start_tx(id, length + c.first_from_end, c.count), 0x04);
    ASSERT_TRUE(dev().wait_for_output("TX start: 0\n", 5000ms, from));
    EXPECT_TRUE(none_of({0xA1}, 500ms));
    EXPECT_EQ(dev().output().find("TX state 1", from), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dev().root() / "played.raw"));
    EXPECT_TRUE(errors().empty());

    ASSERT_EQ(start_tx(id, 1000, 24), 0x04);
    ASSERT_TRUE(next({0xA1}));
    EXPECT_EQ(captured().size(), 24u);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused,
                         testing::Values(RefuseCase{"at_the_end", 0, 10}, RefuseCase{"beyond_the_end", 5000, 10},
                                         RefuseCase{"count_zero", -1000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
