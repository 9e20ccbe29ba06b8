// Playback: the FPGA model plays exactly the requested samples of the file
// (its capture holds them), in a loop until cancelled, and the end is
// announced. The engine never refills ring space before it was played.
//
// The content tests run the transmit path with tx_underrun = wait: it waits
// for data the disk has not delivered instead of playing stale bytes, so
// what it plays depends on the engine's order alone, not on the machine's
// speed. Keeping up in real time is measured by bench/engine_bench.
#include <random>

#include "nvme_io_fixture.hpp"

using namespace engine_test;

namespace {
const auto* const g_tasks = testing::AddGlobalTestEnvironment(new TaskRunner);

// The samples a file holds, as the FPGA plays them (12-bit sign-extended).
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes, bool wide)
{
    std::vector<std::int16_t> out;
    if (wide) {
        out.resize(bytes.size() / 2);
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
    } else {
        emu::unpack12(bytes.data(), bytes.size(), out);
        // Two bytes left over still hold a whole first sample of a pair.
        if (bytes.size() % 3 == 2) {
            std::size_t at = bytes.size() - 2;
            int v = (bytes[at] | bytes[at + 1] << 8) & 0xFFF;
            out.push_back(static_cast<std::int16_t>(v >= 2048 ? v - 4096 : v));
        }
    }
    return out;
}
} // namespace

class Playback : public EngineTest {
protected:
    void SetUp() override { start({{"sample_rate", "4e6"}, {"tx_capture", "played.raw"}, {"tx_underrun", "wait"}}); }

    std::vector<std::int16_t> captured() { return read_capture(state_file("played.raw")); }
};

struct PlayCase {
    const char* name;
    std::uint16_t format;
    std::uint32_t ctrl;
    std::uint64_t first;
    std::uint64_t count;
};

class PlaysExactly : public Playback, public testing::WithParamInterface<PlayCase> {};

TEST_P(PlaysExactly, TheRequestedSamplesFromFirst)
{
    const auto& c = GetParam();
    const bool wide = c.ctrl & 0x20;
    file f = make_file({{7000, 7000 + 300}, {90000, 90000 + 303}}, c.format);
    auto bytes = pattern_bytes(603 * B, c.format + 1);
    write_blocks(f, bytes);
    auto samples = samples_of(bytes, wide);
    std::uint64_t expected = std::min<std::uint64_t>(c.count, samples.size() - c.first);

    ASSERT_TRUE(nvme_io::start_tx(f, c.ctrl, c.first, c.count));
    ASSERT_TRUE(wait_message(0xA1));
    auto s = nvme_io::get_status();
    EXPECT_EQ(s.tx_done, 0u);
    EXPECT_EQ(s.tx_total, 0u);
    auto played = captured();
    ASSERT_EQ(played.size(), expected);
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], samples[c.first + i]) << "sample " << i;
    EXPECT_EQ(rings().overwrites(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlaysExactly,
    testing::Values(PlayCase{"real12_whole", REAL_12, 0x80, 0, 400000},
                    PlayCase{"real12_inside", REAL_12, 0x80, 1500, 30001},
                    PlayCase{"real12_second_group", REAL_12, 0x80, 1024, 1024},
                    PlayCase{"real12_to_end", REAL_12, 0x80, 100000, 1000000},
                    PlayCase{"raw12_inside", REAL_12_RAW, 0x180, 77, 5000},
                    PlayCase{"real16_inside", REAL_16, 0xA0, 1001, 20000},
                    PlayCase{"real16_block_edge", REAL_16, 0xA0, 256, 256},
                    PlayCase{"cplx16_inside", CPLX_16, 0xE0, 3000, 12345}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartCase {
    const char* name;
    std::uint32_t ctrl;
    std::uint64_t start;
    std::uint64_t block;
    std::uint32_t offset;
    std::uint32_t block_size = 512;
};

class StartPoint : public testing::TestWithParam<StartCase> {};

TEST_P(StartPoint, BlockAndOffset)
{
    const auto& c = GetParam();
    auto p = nvme_io::tx_start(c.ctrl, c.start, c.block_size);
    EXPECT_EQ(p.block, c.block);
    EXPECT_EQ(p.offset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(Table, StartPoint,
                         testing::Values(StartCase{"zero", 0x80, 0, 0, 0}, StartCase{"in_first_group", 0x80, 1023, 0, 1023},
                                         StartCase{"second_group", 0x80, 1024, 3, 0},
                                         StartCase{"inside_second", 0x80, 1500, 3, 476},
                                         StartCase{"wide_first_block", 0xA0, 255, 0, 255},
                                         StartCase{"wide_second_block", 0xA0, 256, 1, 0},
                                         StartCase{"complex", 0xE0, 1001, 3, 233},
                                         StartCase{"group_of_4096", 0x80, 8192, 3, 0, 4096},
                                         StartCase{"inside_a_4096_group", 0x80, 9000, 3, 808, 4096},
                                         StartCase{"wide_4096", 0xA0, 5000, 2, 904, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Playback, LoopRepeatsTheFileWithoutAGapUntilCancelled)
{
    // 30 blocks: 10240 12-bit samples a lap.
    file f = make_file({{20000, 20030}}, REAL_12);
    auto bytes = pattern_bytes(30 * B, 3);
    write_blocks(f, bytes);
    auto samples = samples_of(bytes, false);
    ASSERT_TRUE(nvme_io::start_tx(f, 0x80, 0, nvme_io::loop_forever));
    ASSERT_TRUE(wait_for([&] { return rings().tx_played() > 5 * samples.size(); }));
    EXPECT_EQ(count_of(0xA1), 0u);
    EXPECT_EQ(reg(regs::TX_COUNT_HI), 0xFFFFFFFFu);
    EXPECT_GT(nvme_io::get_status().tx_total, 0u);
    nvme_io::cancel_tx();
    ASSERT_TRUE(wait_message(0xA1));
    auto played = captured();
    ASSERT_GT(played.size(), 5 * samples.size());
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], samples[i % samples.size()]) << "sample " << i;
    EXPECT_EQ(rings().overwrites(), 0u);
}

// The FPGA starts once everything the ring can take has landed, so a disk
// that is slow at the start delays the playback instead of letting the DAC
// overtake it. Here the FPGA plays in real time (stale data if it is
// overtaken) and the disk holds every read after the first.
class SlowStart : public Playback {
protected:
    void SetUp() override { start({{"sample_rate", "4e6"}, {"tx_capture", "played.raw"}}); }
};

TEST_F(SlowStart, TheFpgaWaitsUntilItsRingHasLanded)
{
    // 3 MiB: 24 reads of 128 KiB; 2 Mi samples.
    file f = make_file({{40000, 46144}}, REAL_12);
    auto bytes = pattern_bytes(6144 * B, 21);
    write_blocks(f, bytes);
    auto samples = samples_of(bytes, false);
    const std::uint32_t before = nvme::completed(nvme::tx_queue());
    ssd().hold_io(1);
    ASSERT_TRUE(nvme_io::start_tx(f, 0x80, 0, samples.size()));
    ASSERT_TRUE(wait_for([&] { return nvme::completed(nvme::tx_queue()) != before; })) << "the first read lands";
    // Enough time for a start after the first read to play past its 128 KiB
    // (87 381 samples, 22 ms) into what the disk holds back.
    EXPECT_FALSE(wait_for([&] { return rings().tx_played() > 0; }, 300ms)) << "played before its data was there";
    ssd().release_io();
    ASSERT_TRUE(wait_message(0xA1));
    auto played = captured();
    ASSERT_EQ(played.size(), samples.size());
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], samples[i]) << "sample " << i;
    // All of it was in the ring before the first sample: nothing can have
    // been stale, whatever the machine's speed.
    EXPECT_EQ(rings().underruns(), 0u);
    EXPECT_EQ(rings().overwrites(), 0u);
}

struct RefuseCase {
    const char* name;
    std::uint64_t first;
    std::uint64_t count;
};

class Refused : public Playback, public testing::WithParamInterface<RefuseCase> {};

TEST_P(Refused, PlaysNothing)
{
    file f = make_file({{7000, 7003}}, REAL_12);   // 1024 samples
    auto before = nvme::submitted(nvme::tx_queue());
    EXPECT_FALSE(nvme_io::start_tx(f, 0x80, GetParam().first, GetParam().count));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(nvme::submitted(nvme::tx_queue()), before);
    EXPECT_EQ(count_of(0xA1), 0u);
    EXPECT_EQ(nvme_io::get_status().tx_total, 0u);
    EXPECT_FALSE(std::filesystem::exists(state_file("played.raw")));
}

INSTANTIATE_TEST_SUITE_P(Table, Refused,
                         testing::Values(RefuseCase{"start_at_end", 1024, 10}, RefuseCase{"start_past_end", 5000, 10},
                                         RefuseCase{"count_zero", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Playback, NoExtentsPlaysNothing)
{
    file f = make_file({}, REAL_12);
    EXPECT_FALSE(nvme_io::start_tx(f, 0x80, 0, 100));
}

// Fast, so that the FPGA laps the transmit ring within the test, at both
// block sizes of the disk (the ring is whole three-block groups of either).
class RingWrap : public Playback, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        start({{"sample_rate", "40e6"},
               {"tx_capture", "played.raw"},
               {"tx_underrun", "wait"},
               {"ssd_block_size", GetParam()}});
    }
};

TEST_P(RingWrap, LoopStaysGaplessAcrossTheRingEndAndALateDisk)
{
    // 1.5 MB in two extents: 1 Mi samples a lap; the ring holds about 43 laps.
    const std::uint64_t blocks = 1536000 / B;
    file f = make_file({{20000, 20000 + blocks / 2}, {60000, 60000 + blocks - blocks / 2}}, REAL_12);
    auto bytes = pattern_bytes(blocks * B, 9);
    write_blocks(f, bytes);
    auto samples = samples_of(bytes, false);
    const std::uint64_t ring_samples = nvme_io::tx_ring_length(B) / 3 * 2;
    ASSERT_TRUE(nvme_io::start_tx(f, 0x80, 0, nvme_io::loop_forever));
    ASSERT_TRUE(wait_for([&] { return rings().tx_played() > 0; }, 60s));
    // The disk stops: the FPGA plays what the ring holds and then waits for
    // the refill, right behind it.
    ssd().hold_io();
    ASSERT_TRUE(wait_for([&] { return rings().tx_waits() > 0; }, 60s));
    ssd().release_io();
    ASSERT_TRUE(wait_for([&] { return rings().tx_played() > ring_samples + 4 * samples.size(); }, 120s));
    nvme_io::cancel_tx();
    ASSERT_TRUE(wait_message(0xA1));
    auto played = captured();
    ASSERT_GT(played.size(), ring_samples);
    for (std::size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], samples[i % samples.size()]) << "sample " << i << " of a ring of " << ring_samples;
    EXPECT_EQ(rings().overwrites(), 0u) << "refilled what was still to be played";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, RingWrap, testing::Values("512", "4096"),
                         [](const auto& info) { return std::string("b") + info.param; });

// Playbacks one after another with random formats, extents, starts and
// counts: each plays exactly samples [first, first + count) of its file.
class RandomPlaybacks : public Playback, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        start({{"sample_rate", "4e6"},
               {"tx_capture", "played.raw"},
               {"tx_underrun", "wait"},
               {"ssd_block_size", GetParam()}});
    }
};

TEST_P(RandomPlaybacks, PlayExactlyTheirRange)
{
    std::mt19937 random(2024);
    struct format {
        std::uint16_t code;
        std::uint32_t ctrl;
    };
    const format formats[] = {{REAL_12, 0x80}, {REAL_12_RAW, 0x180}, {REAL_16, 0xA0}, {CPLX_16, 0xE0}};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const format fmt = formats[random() % 4];
        std::vector<file_segment> extents;
        std::uint64_t at = 10000 + 100000 * round;
        std::uint64_t blocks = 0;
        for (int i = 0, n = 1 + random() % 4; i < n; ++i) {
            std::uint64_t length = 1 + random() % 400;
            at += 1 + random() % 1000;
            extents.push_back({at, at + length});
            at += length;
            blocks += length;
        }
        file f = make_file(extents, fmt.code);
        auto bytes = pattern_bytes(blocks * B, 100 + round);
        write_blocks(f, bytes);
        auto samples = samples_of(bytes, fmt.ctrl & 0x20);
        std::uint64_t first = random() % samples.size();
        std::uint64_t count = 1 + random() % (samples.size() + 100);
        std::uint64_t expected = std::min<std::uint64_t>(count, samples.size() - first);

        std::size_t notices = count_of(0xA1);
        ASSERT_TRUE(nvme_io::start_tx(f, fmt.ctrl, first, count));
        ASSERT_TRUE(wait_message(0xA1, notices + 1));
        auto played = captured();
        ASSERT_EQ(played.size(), expected) << "first " << first << " count " << count;
        for (std::size_t i = 0; i < played.size(); ++i)
            ASSERT_EQ(played[i], samples[first + i]) << "sample " << i << " first " << first;
    }
    EXPECT_EQ(rings().overwrites(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, RandomPlaybacks, testing::Values("512", "4096"),
                         [](const auto& info) { return std::string("b") + info.param; });
