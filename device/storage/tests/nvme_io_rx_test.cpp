// Recording: the counter source's samples reach the file without a gap,
// from the group boundary at or before the start, and the end is announced,
// at both block sizes of the disk (the receive ring is not a whole number of
// 4096-byte blocks). The source's rates leave ample headroom: the source
// laps the ring in seconds, the engine copies a MiB in milliseconds.
#include <random>
#include <string>

#include "nvme_io_fixture.hpp"

using namespace engine_test;

namespace {
const auto* const g_tasks = testing::AddGlobalTestEnvironment(new TaskRunner);

constexpr std::uint32_t kRxStart = nvme_io::fpga_rx_start_addr;
constexpr std::uint32_t kRxEnd = nvme_io::fpga_rx_start_addr + nvme_io::fpga_rx_length;
constexpr std::uint32_t kGroup = 3 * 512;

// The counter's samples follow each other, from the first to the last.
void expect_consecutive(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::int16_t> samples;
    emu::unpack12(bytes.data(), bytes.size() / 3 * 3, samples);
    ASSERT_FALSE(samples.empty());
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_EQ((samples[i] - samples[i - 1]) & 0xFFF, 1) << "gap at sample " << i << " of " << samples.size();
}
} // namespace

class Recording : public EngineTest {
protected:
    void SetUp() override { start({{"rx_source", "counter"}, {"sample_rate", "8e6"}}); }

    // Everything queued on the rx pair has reached the disk.
    void wait_written()
    {
        ASSERT_TRUE(wait_for([] { return nvme::outstanding(nvme::rx_queue()) == 0; }));
    }

    // Both kinds of loss, for the messages of the checks that find a gap:
    // the device's (the ring lapped data not yet copied) and the emulated
    // source's own (samples it could not produce in time).
    std::string ring_counts()
    {
        return "ring overruns " + std::to_string(rings().overruns()) + ", sample source overruns " +
               std::to_string(rings().source_overruns());
    }
};

class SizedRecording : public Recording, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { start({{"rx_source", "counter"}, {"sample_rate", "8e6"}, {"ssd_block_size", GetParam()}}); }
};

TEST_P(SizedRecording, GapFreeFromTheGroupBoundaryToTheFileEnd)
{
    // 3 MiB in two extents, so the recording crosses from one to the other.
    const std::uint64_t blocks = 0x300000 / B;
    file f = make_file({{10000, 10000 + blocks / 2}, {200000, 200000 + blocks - blocks / 2 + 7}});
    const std::uint32_t group = 3 * B;
    std::uint32_t before = reg(regs::RX_ADDR);
    ASSERT_TRUE(nvme_io::start_rx(f, 0, blocks));
    std::uint32_t after = reg(regs::RX_ADDR);
    // The groups the recording may begin with, copied as soon as the FPGA
    // has written past them (long before it laps them).
    const std::uint32_t from = kRxStart + (before - kRxStart) / group * group;
    const std::uint32_t to = after + group;
    ASSERT_LT(to, kRxEnd) << "the fixture starts the ring at its start";
    ASSERT_TRUE(wait_for([&] { return reg(regs::RX_ADDR) >= to; }));
    const std::vector<std::uint8_t> candidates(ring(from), ring(from) + (to - from));

    std::vector<nvme_io::status> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count_of(0xA2) == 0) {
        seen.push_back(nvme_io::get_status());
        std::this_thread::sleep_for(1ms);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no end notice";
    }
    EXPECT_EQ(count_of(0xA2), 1u);
    auto last = nvme_io::get_status();
    EXPECT_EQ(last.rx_done, 0u);
    EXPECT_EQ(last.rx_total, 0u);

    // Progress rises towards the total in steps of at least 1 MiB.
    std::uint64_t previous = 0;
    for (const auto& s : seen) {
        if (s.rx_total == 0)
            continue; // before the first pass or after the end
        EXPECT_EQ(s.rx_total, blocks);
        EXPECT_GE(s.rx_done, previous);
        if (s.rx_done != previous && s.rx_done != blocks) {
            EXPECT_GE(s.rx_done - previous, 0x100000u / B) << "at " << s.rx_done;
        }
        previous = s.rx_done;
    }

    wait_written();
    SCOPED_TRACE(ring_counts());
    auto bytes = read_blocks(f, 0, blocks);
    ASSERT_EQ(bytes.size(), blocks * B);
    expect_consecutive(bytes);

    // The first group of the file is the ring's group at or before the
    // write address of the moment of the command (the ring has not lapped).
    bool found = false;
    for (std::uint32_t a = from; a <= after; a += group)
        found = found || std::memcmp(candidates.data() + (a - from), bytes.data(), group) == 0;
    EXPECT_TRUE(found) << "recording starts at a group boundary between " << std::hex << before << " and " << after;
    EXPECT_EQ(rings().overruns(), 0u) << ring_counts();
}

// From 3 MiB before the ring's end across it twice: at 4096-byte blocks the
// block that spans the end is split 3072 + 1024 bytes the first time and
// 2048 + 2048 the second.
TEST_P(SizedRecording, StaysGapFreeAcrossTheRingEndTwice)
{
    set_reg(regs::RX_ADDR, kRxEnd - 0x300000);
    // The group the recording begins with must hold samples written since.
    std::uint64_t jumped = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - jumped > 2 * 3 * B; }));
    const std::uint64_t blocks = (nvme_io::fpga_rx_length + 0x600000ull) / B;
    file f = make_file({{1000000, 1000000 + blocks}});
    ASSERT_TRUE(nvme_io::start_rx(f, 0, blocks));
    ASSERT_TRUE(wait_for([&] { return count_of(0xA2) > 0; }, 120s)) << "no end notice";
    wait_written();
    SCOPED_TRACE(ring_counts());
    auto bytes = read_blocks(f, 0, blocks);
    ASSERT_EQ(bytes.size(), blocks * B);
    expect_consecutive(bytes);
    EXPECT_EQ(rings().overruns(), 0u) << ring_counts();
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, SizedRecording, testing::Values("512", "4096"),
                         [](const auto& info) { return std::string("b") + info.param; });

// Almost no samples: the ring holds what the test puts there.
class SlowRecording : public Recording {
protected:
    void SetUp() override { start({{"rx_source", "counter"}, {"sample_rate", "1000"}}); }
};

TEST_F(SlowRecording, StartsAtTheGroupBoundaryBelowTheWriteAddress)
{
    const std::uint32_t boundary = kRxStart + 11 * kGroup;
    auto marks = pattern_bytes(9 * 512, 7);
    std::memcpy(ring(boundary - 3 * 512), marks.data(), marks.size());
    // 5 blocks past the group before: 2 blocks past `boundary` (rounded down
    // to a sample pair by the FPGA).
    set_reg(regs::RX_ADDR, boundary - 3 * 512 + 5 * 512);
    std::uint32_t w = reg(regs::RX_ADDR);
    ASSERT_GE(w, boundary + 1000);

    file f = make_file({{5000, 5006}});
    ASSERT_TRUE(nvme_io::start_rx(f, 0, 6));
    // The FPGA jumps 2 MiB ahead: the engine may now take its 6 blocks.
    set_reg(regs::RX_ADDR, boundary + 0x200000);
    ASSERT_TRUE(wait_message(0xA2));
    wait_written();
    auto bytes = read_blocks(f, 0, 6);
    ASSERT_EQ(bytes.size(), 6u * 512);
    // What lay before the write address at the command is the pattern from
    // the boundary on (later bytes may have been overwritten by the source).
    std::size_t stable = w - boundary - 6;
    EXPECT_EQ(std::memcmp(bytes.data(), marks.data() + 3 * 512, stable), 0) << "starts 2 blocks below the address";
}

struct EmptyCase {
    const char* name;
    std::vector<file_segment> extents;
    std::uint64_t length;
};

class EmptyRecording : public Recording, public testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyRecording, FinishesOnItsFirstPassWritingNothing)
{
    file f = make_file(GetParam().extents);
    auto before = nvme::submitted(nvme::rx_queue());
    ASSERT_TRUE(nvme_io::start_rx(f, 0, GetParam().length));
    ASSERT_TRUE(wait_message(0xA2));
    auto s = nvme_io::get_status();
    EXPECT_EQ(s.rx_done, 0u);
    EXPECT_EQ(s.rx_total, 0u);
    wait_written();
    EXPECT_EQ(nvme::submitted(nvme::rx_queue()) - before, 1u) << "only the Flush";
}

INSTANTIATE_TEST_SUITE_P(Table, EmptyRecording,
                         testing::Values(EmptyCase{"zero_length", {{100, 200}}, 0}, EmptyCase{"no_extents", {}, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// At 4096-byte blocks a block spans the ring's end and needs a buffer of its
// own: without DMA memory for it the recording is refused, nothing queued.
class RecordingWithoutMemory : public Recording {
protected:
    void SetUp() override { start({{"rx_source", "counter"}, {"sample_rate", "8e6"}, {"ssd_block_size", "4096"}}); }
};

TEST_F(RecordingWithoutMemory, IsRefused)
{
    file f = make_file({{3000, 3000 + 2400}});
    auto hog = dma_alloc->allocate(dma_alloc->largest_free());
    ASSERT_TRUE(hog);
    const auto before = nvme::submitted(nvme::rx_queue());
    EXPECT_FALSE(nvme_io::start_rx(f, 0, 2400));
    EXPECT_FALSE(nvme_io::in_use(f));
    hog.reset();
    EXPECT_EQ(nvme::submitted(nvme::rx_queue()), before);
    // With the memory back it records.
    ASSERT_TRUE(nvme_io::start_rx(f, 0, 2400));
    ASSERT_TRUE(wait_message(0xA2));
    wait_written();
}

TEST_F(Recording, LongerThanTheFileStopsAtItsEnd)
{
    file f = make_file({{3000, 3000 + 2400}});
    ASSERT_TRUE(nvme_io::start_rx(f, 0, 100000));
    ASSERT_TRUE(wait_message(0xA2));
    wait_written();
    auto bytes = read_blocks(f, 0, 2400);
    std::vector<std::int16_t> samples;
    emu::unpack12(bytes.data(), bytes.size(), samples);
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_EQ((samples[i] - samples[i - 1]) & 0xFFF, 1) << "gap at sample " << i;
}

TEST_F(Recording, CancelEndsEarlyWithOneNotice)
{
    file f = make_file({{400000, 400000 + 400000}}); // 200 MiB: far longer than the test
    ASSERT_TRUE(nvme_io::start_rx(f, 0, 400000));
    ASSERT_TRUE(wait_for([] { return nvme_io::get_status().rx_done > 0; }));
    nvme_io::cancel_rx();
    ASSERT_TRUE(wait_message(0xA2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_of(0xA2), 1u);
    auto s = nvme_io::get_status();
    EXPECT_EQ(s.rx_done, 0u);
    EXPECT_EQ(s.rx_total, 0u);
    wait_written();
}

// The engine knows which files its transfers use from the start call on (no
// waiting for the NVMe thread to take it up) until the transfer is gone.
TEST_F(Recording, TheFileIsInUseFromTheStartUntilItEnds)
{
    file f = make_file({{400000, 400000 + 400000}});
    file other = make_file({{900000, 900100}});
    EXPECT_FALSE(nvme_io::in_use(f));
    ASSERT_TRUE(nvme_io::start_rx(f, 0, 400000));
    EXPECT_TRUE(nvme_io::in_use(f));
    EXPECT_FALSE(nvme_io::in_use(other));
    nvme_io::cancel_rx();
    ASSERT_TRUE(wait_message(0xA2));
    EXPECT_TRUE(wait_for([&] { return !nvme_io::in_use(f); }));
    wait_written();
}

TEST_F(Recording, ACancelWithNothingRunningStaysUntilTheNextStartClearsIt)
{
    nvme_io::cancel_rx();
    file f = make_file({{3000, 3000 + 3000}});
    ASSERT_TRUE(nvme_io::start_rx(f, 0, 3000));
    ASSERT_TRUE(wait_message(0xA2));
    wait_written();
    // The flag was cleared by the start: the recording ran to the file's end.
    auto bytes = read_blocks(f, 2997, 3);
    std::vector<std::int16_t> samples;
    emu::unpack12(bytes.data(), bytes.size(), samples);
    bool any = false;
    for (auto s : samples)
        any = any || s != 0;
    EXPECT_TRUE(any) << "the last group was recorded";
}

class RecordingBesideADownload : public Recording {
protected:
    void SetUp() override { start({{"rx_source", "counter"}, {"sample_rate", "40e6"}}); }
};

// A streamed download waiting for an unhappy host holds up only itself: the
// recording goes on meanwhile.
TEST_F(RecordingBesideADownload, GoesOnWhileTheDownloadWaitsForTheHost)
{
    file f = make_file({{1000000, 1000000 + 1000000}}); // 488 MiB: longer than the test
    ASSERT_TRUE(nvme_io::start_rx(f, 0, 1000000));
    ASSERT_TRUE(wait_for([] { return nvme_io::get_status().rx_done > 0; }));
    HostHappy = false;
    file other = make_file({{100, 200}});
    auto download = nvme_io::read_file_async(other.extents, 0, 100);
    const std::uint64_t from = nvme_io::get_status().rx_done;
    ASSERT_TRUE(wait_for([&] { return nvme_io::get_status().rx_done > from + 8192; }, 60s))
        << "the recording is serviced while the download waits";
    EXPECT_EQ(count_of(0x11), 0u);
    HostHappy = true;
    ASSERT_TRUE(wait_message(0x11));
    nvme_io::cancel_rx();
    ASSERT_TRUE(wait_message(0xA2));
    wait_written();
}

// Random files (extent count and sizes) recorded from random positions in
// the last 24 MiB of the ring, so that many cross its end: every recording
// is the source's samples without a gap, exactly as long as the file, and
// the blocks around it stay untouched.
class RandomRecording : public Recording, public testing::WithParamInterface<std::tuple<const char*, std::uint32_t>> {
protected:
    void SetUp() override
    {
        start({{"rx_source", "counter"}, {"sample_rate", "8e6"}, {"ssd_block_size", std::get<0>(GetParam())}});
    }
};

TEST_P(RandomRecording, GapFreeAndExactlyTheFile)
{
    std::mt19937 random(std::get<1>(GetParam()));
    std::vector<file_segment> extents;
    std::uint64_t at = 100000;
    std::uint64_t blocks = 0;
    const std::uint64_t most = 0x300000 / B; // 3 MiB an extent
    int count = std::uniform_int_distribution<int>(1, 6)(random);
    for (int i = 0; i < count; ++i) {
        std::uint64_t length = std::uniform_int_distribution<std::uint64_t>(1, most)(random);
        at += std::uniform_int_distribution<std::uint64_t>(1, 50000)(random); // a hole before each
        extents.push_back({at, at + length});
        at += length;
        blocks += length;
    }
    file f = make_file(extents);
    // Guards: the block before and after every extent.
    std::vector<file_segment> around;
    for (const auto& e : extents) {
        around.push_back({e.start - 1, e.start});
        around.push_back({e.end, e.end + 1});
    }
    file guards = make_file(around);
    auto marks = pattern_bytes(around.size() * B, std::get<1>(GetParam()));
    write_blocks(guards, marks);

    const std::uint32_t near_end = 0x1800000 / 3;
    std::uint32_t offset =
        nvme_io::fpga_rx_length - 3 * std::uniform_int_distribution<std::uint32_t>(1, near_end)(random);
    set_reg(regs::RX_ADDR, kRxStart + offset);
    // The group the recording begins with must hold samples written since.
    std::uint64_t jumped = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - jumped > 2 * 3 * B; }));
    ASSERT_TRUE(nvme_io::start_rx(f, 0, nvme_io::to_end));
    ASSERT_TRUE(wait_for([&] { return count_of(0xA2) > 0; }, 120s)) << "no end notice";
    wait_written();
    SCOPED_TRACE(ring_counts());
    auto bytes = read_blocks(f, 0, blocks);
    ASSERT_EQ(bytes.size(), blocks * B);
    expect_consecutive(bytes);
    EXPECT_EQ(read_blocks(guards, 0, around.size()), marks) << "nothing written outside the file";
    EXPECT_EQ(rings().overruns(), 0u) << ring_counts();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRecording,
                         testing::Combine(testing::Values("512", "4096"), testing::Range(1u, 7u)),
                         [](const auto& info) {
                             return std::string("b") + std::get<0>(info.param) + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A disk too slow for the source: the FPGA laps what the engine has not yet
// written. The counter tells every sample the file holds from a later lap
// (a lap is 2048 counts on), and each of them lies in a gap the recording
// reports; the gaps hold little besides them.
class LappedRecording : public Recording {};

TEST_F(LappedRecording, ReportsEverySampleTheFpgaWroteOver)
{
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // The lap itself is two "hardware" threads on one ring stretch at once
    // (the source writing what the SSD is still reading), the overrun this
    // test makes on purpose: a race by design, which the sanitizer reports.
    GTEST_SKIP() << "the provoked overrun is a race by design";
#endif
#endif
    const std::uint64_t ring_samples = 2ull * nvme_io::fpga_rx_length / 3;
    const std::uint64_t blocks = (nvme_io::fpga_rx_length + 0x1000000ull) / B;
    file f = make_file({{100000, 100000 + blocks}});
    ASSERT_TRUE(nvme_io::start_rx(f, 0, blocks));
    ASSERT_TRUE(wait_for([&] { return nvme_io::get_status().rx_done >= 0x800000 / B; }, 60s));
    // Slow until the source has gone a lap and 4 MiB past the disk.
    ssd().set_io_delay(std::chrono::milliseconds(1000));
    const std::uint64_t slowed = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - slowed > ring_samples + 0x400000; }, 120s));
    ssd().set_io_delay(std::chrono::microseconds(0));
    ASSERT_TRUE(wait_for([&] { return count_of(0xA2) > 0; }, 120s)) << "no end notice";
    wait_written();
    SCOPED_TRACE(ring_counts());
    std::vector<sample_gap> gaps;
    ASSERT_TRUE(wait_for([&] { return nvme_io::take_recorded_gaps(f.id, gaps) == nvme_io::recorded_gaps::ended; }));
    EXPECT_EQ(nvme_io::take_recorded_gaps(f.id, gaps), nvme_io::recorded_gaps::none) << "handed over once";
    EXPECT_GT(rings().overruns(), 0u);
    ASSERT_FALSE(gaps.empty());

    auto bytes = read_blocks(f, 0, blocks);
    ASSERT_EQ(bytes.size(), blocks * B);
    std::vector<std::int16_t> samples;
    emu::unpack12(bytes.data(), bytes.size() / 3 * 3, samples);
    ASSERT_FALSE(samples.empty());
    auto in_gap = [&](std::uint64_t i) {
        return std::any_of(gaps.begin(), gaps.end(),
                           [&](const sample_gap& g) { return i >= g.first && i < g.first + g.count; });
    };
    std::uint64_t wrong = 0;
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const bool right = ((samples[i] - samples[0] - static_cast<int>(i)) & 0xFFF) == 0;
        if (!right) {
            ++wrong;
            ASSERT_TRUE(in_gap(i)) << "sample " << i << " is of a later lap outside every gap";
        }
    }
    for (const sample_gap& g : gaps) {
        EXPECT_LE(g.first + g.count, samples.size());
        covered += g.count;
    }
    EXPECT_GT(wrong, 0u) << "the disk kept up: no lap to find";
    // Beyond the lapped samples a gap holds at most what the disk took in
    // the last moments before the FPGA's lap (commands complete after
    // their data left the ring): a few MiB.
    EXPECT_LE(covered - wrong, 2ull * 0x800000 / 3) << wrong << " lapped, " << covered << " in gaps";
}

TEST_F(Recording, AGapFreeRecordingReportsNoGap)
{
    const std::uint64_t blocks = 0x200000 / B;
    file f = make_file({{3000, 3000 + blocks}});
    std::vector<sample_gap> gaps{{1, 1}};
    ASSERT_TRUE(nvme_io::start_rx(f, 0, blocks));
    EXPECT_EQ(nvme_io::take_recorded_gaps(f.id, gaps), nvme_io::recorded_gaps::pending) << "not before the end";
    ASSERT_TRUE(wait_message(0xA2));
    ASSERT_TRUE(wait_for([&] { return nvme_io::take_recorded_gaps(f.id, gaps) == nvme_io::recorded_gaps::ended; }));
    EXPECT_TRUE(gaps.empty());
    EXPECT_EQ(rings().overruns(), 0u) << ring_counts();
}
