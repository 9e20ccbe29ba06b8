// The receive source and the transmit path of the FPGA model, driven through
// the FPGA block's registers and the ring memory, as the device program does.
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/fpga_block.hpp"
#include "emulator/rx_source.hpp"
#include "emulator/rx_source_rings.hpp"
#include "instrument_fixture.hpp"

namespace {

// These are bus addresses. RX_ADDR and TX_ADDR are compared with them directly, while the bytes
// behind them are reached through ring(), which translates them to host pointers.
constexpr std::uint32_t kRxStart = 0x38000000;
constexpr std::uint32_t kTxStart = 0x3C000000;

// Polls every 2 ms and returns false on a timeout instead of failing, so callers wrap it in
// ASSERT_TRUE. The condition is tested before the deadline, so one that already holds returns
// without a sleep, and one that turns true during the last sleep still counts.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The capture is taken as raw 16-bit values in host byte order. A file that cannot be opened gives
// an empty vector, so the size check that follows in the tests reports it; a trailing odd byte is
// dropped by the division.
std::vector<std::int16_t> read_capture(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

} // namespace

// Two 12-bit samples share three bytes: b0 is the low byte of the first, b1 holds the first's top
// four bits in its low nibble and the second's low four bits in its high nibble, b2 is the rest of
// the second. 0x123 and 0x456 thus give 23 61 45.
struct PackCase {
    std::int16_t first, second;
    std::uint8_t b0, b1, b2;
};

class Pack12 : public testing::TestWithParam<PackCase> {};

TEST_P(Pack12, FirstSampleInLowBits)
{
    const auto& c = GetParam();
    std::int16_t in[2] = {c.first, c.second};
    std::uint8_t out[3] = {};
    emu::pack12(in, out);
    EXPECT_EQ(out[0], c.b0);
    EXPECT_EQ(out[1], c.b1);
    EXPECT_EQ(out[2], c.b2);
    // The way back also checks sign extension: the packed 0xFFF has to return as -1, not as 4095.
    std::vector<std::int16_t> back;
    emu::unpack12(out, 3, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], c.first);
    EXPECT_EQ(back[1], c.second);
}

// The -1 and 0 pairs show that neither sample leaks into the other's nibble of the middle byte.
// The last row takes both ends of the range: -2048 is 0x800 and 2047 is 0x7FF, so the middle byte
// is 0xF8.
INSTANTIATE_TEST_SUITE_P(Table, Pack12,
                         testing::Values(PackCase{0x123, 0x456, 0x23, 0x61, 0x45}, PackCase{-1, 0, 0xFF, 0x0F, 0x00},
                                         PackCase{0, -1, 0x00, 0xF0, 0xFF}, PackCase{-2048, 2047, 0x00, 0xF8, 0x7F}));

class RingsTest : public InstrumentTest {
protected:
    emu::RegisterModel& regs() { return window(emu::kFpgaBlockAddress); }
    // Goes through regs() first, so the register window has been asked for even when a test calls
    // rings() before it touches a register. make() has to come earlier still, because the
    // configuration is read from it.
    emu::SampleRings& rings()
    {
        regs();
        return instrument().model<emu::FpgaBlock>(emu::kMemNode, emu::kFpgaBlockAddress)->rings();
    }
    // Only one byte is asked of to_virt, yet callers run on from the pointer over whole stretches.
    // They have to keep inside the ring themselves.
    std::uint8_t* ring(std::uint32_t bus) { return static_cast<std::uint8_t*>(instrument().memory().to_virt(bus, 1)); }
};

TEST_F(RingsTest, CounterSourceFillsTheRingWithoutGapsAndMovesRxAddr)
{
    make("rx_source = counter\nsample_rate = 2e6\n");
    regs().write(fpga::RX_ADDR, kRxStart);
    // The source is already running, so the position may have moved past kRxStart by now. The test
    // therefore starts at what it reads here and not at the address it wrote.
    std::uint32_t first = regs().read(fpga::RX_ADDR);
    // 30000 bytes are 10000 packed pairs, which is where the 20000 samples required below come
    // from.
    ASSERT_TRUE(wait_for([&] { return regs().read(fpga::RX_ADDR) - first >= 30000; }));
    std::uint32_t w = regs().read(fpga::RX_ADDR);
    EXPECT_EQ((w - kRxStart) % 3, 0u) << "the write position keeps whole sample pairs";
    std::vector<std::int16_t> samples;
    emu::unpack12(ring(first), w - first, samples);
    ASSERT_GE(samples.size(), 20000u);
    // The mask makes the step from 2047 to -2048 count as one: the difference is -4095, and its
    // low 12 bits are 1.
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_EQ((samples[i] - samples[i - 1]) & 0xFFF, 1) << "gap at sample " << i;
}

TEST_F(RingsTest, CounterWrapsAtRxEndAndKeepsCounting)
{
    // A small ring wraps quickly: the sample after the last one of a lap is
    // the first of the ring.
    make("rx_source = counter\nsample_rate = 1e6\n");
    const std::uint32_t length = 3 * 100000; // 200 000 samples: a lap in 0.2 s
    // The end is set before the write position, so that the lap starting at kRxStart already has
    // the short length.
    regs().write(fpga::RX_END, kRxStart + length);
    regs().write(fpga::RX_ADDR, kRxStart);
    // Two laps, copied a stretch at a time as the writer publishes them: a
    // stretch behind the write position is a lap away from the writer. A
    // copy that the writer lapped all the same starts again.
    std::vector<std::uint8_t> copied;
    bool begun = false;
    std::uint32_t at = 0;
    std::uint64_t seen = 0;
    int restarts = 0;
    while (copied.size() < 2 * length) {
        const std::uint32_t w = regs().read(fpga::RX_ADDR) - kRxStart;
        // The position only tells where in a lap the writer is. The running sample count tells how
        // far it has gone since the last round, which the lap check below needs.
        const std::uint64_t written = rings().samples_written();
        if (!begun) {
            at = w;
            seen = written;
            begun = true;
            continue;
        }
        if (w == at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Two samples take three bytes, so 200000 new samples are 300000 bytes, exactly one lap:
        // the bytes from the old position on have then been written over.
        if ((written - seen) / 2 * 3 >= length) {
            ASSERT_LT(++restarts, 50) << "the writer lapped every copy";
            // Everything copied so far goes, not just the last stretch, because a hole in the copy
            // would look like a gap in the counter.
            copied.clear();
            begun = false;
            continue;
        }
        if (w > at) {
            copied.insert(copied.end(), ring(kRxStart + at), ring(kRxStart + w));
        } else {
            // The writer has wrapped: first the tail up to the ring's end, then the head up to the
            // writer. With at = 299700 and w = 600 that is 300 bytes and then 600.
            copied.insert(copied.end(), ring(kRxStart + at), ring(kRxStart) + length);
            copied.insert(copied.end(), ring(kRxStart), ring(kRxStart) + w);
        }
        at = w;
        seen = written;
    }
    std::vector<std::int16_t> samples;
    emu::unpack12(copied.data(), copied.size(), samples);
    // The copy runs across the ring's end, so the seam between laps is checked like every other
    // step. A lap of 200000 samples is no multiple of 4096, so a counter that began again with
    // each lap would show up here.
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_EQ((samples[i] - samples[i - 1]) & 0xFFF, 1) << "at " << i;
}

// The attenuator value counts half decibels. The expected peak is 2047 x 10^((level - atten / 2) /
// 20): a level of -6 with 12 steps gives -12 dB, hence 514, and 0 with 40 steps gives -20 dB,
// hence 205.
struct ToneCase {
    const char* name;
    double level_dbfs;
    unsigned atten;
    double expected_peak;
};

class TonePeak : public RingsTest, public testing::WithParamInterface<ToneCase> {};

TEST_P(TonePeak, PeakFollowsLevelAndAttenuator)
{
    const auto& c = GetParam();
    // Noise at -200 dBFS is far below one step of a 12-bit sample, so it cannot lift the peak
    // above the tone's.
    make("rx_source = tone\nsample_rate = 1e6\ntone_frequency = 10e3\nnoise_dbfs = -200\ntone_level_dbfs = " +
         std::to_string(c.level_dbfs) + "\n");
    regs().write(fpga::ATTEN, c.atten);
    regs().write(fpga::RX_PEAK, 0);
    std::uint64_t start = rings().samples_written();
    // A full table period (131072 samples) so the peak is the tone's.
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - start > 300000; }));
    // Restarted a second time, so that nothing collected while the attenuator setting was taking
    // effect remains in the peak. The 2000 samples that follow hold 20 cycles of the 10 kHz tone
    // at 1 MS/s.
    regs().write(fpga::RX_PEAK, 0);
    start = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - start > 2000; }));
    double peak = regs().read(fpga::RX_PEAK);
    // The extra 2 counts matter for the small peaks, where rounding weighs more: 205 may be off by
    // about 6, 2047 by about 43.
    EXPECT_NEAR(peak, c.expected_peak, c.expected_peak * 0.02 + 2);
}

INSTANTIATE_TEST_SUITE_P(Table, TonePeak,
                         testing::Values(ToneCase{"fullscale", 0, 0, 2047}, ToneCase{"minus6", -6, 0, 1026},
                                         ToneCase{"atten6dB", -6, 12, 514}, ToneCase{"atten20dB", 0, 40, 205}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingsTest, PeakRestartsWhenWritten)
{
    make("rx_source = tone\nsample_rate = 1e6\ntone_frequency = 10e3\nnoise_dbfs = -200\ntone_level_dbfs = -6\n");
    std::uint64_t start = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - start > 2000; }));
    EXPECT_GT(regs().read(fpga::RX_PEAK), 900u);
    // Only the write itself restarts it: afterwards the next chunk sets it again.
    regs().write(fpga::ATTEN, 63);
    // Samples made before the attenuator change must fall into the old peak. 20 ms are about 20000
    // samples at this rate, after which the restart below sees attenuated ones only.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    regs().write(fpga::RX_PEAK, 0);
    start = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - start > 2000; }));
    // 1026 lowered by 31.5 dB is about 27, so 40 leaves room for rounding while a peak kept from
    // before would be far above it.
    EXPECT_LT(regs().read(fpga::RX_PEAK), 40u) << "31.5 dB down from 1026";
}

class TxTest : public RingsTest {
protected:
    // The engine's playback start sequence.
    // `filled` runs after the reset, where the engine queues its first reads.
    void start(std::uint32_t ctrl, std::uint64_t count, std::uint32_t offset, const std::function<void()>& filled = {})
    {
        // Bit 0 is the reset, set here and released by the next write. Fills have to be reported
        // after it, which is why the callback sits between the reset and the address registers.
        regs().write(fpga::TX_CTRL, ctrl | 3);
        regs().write(fpga::TX_CTRL, ctrl | 2);
        if (filled)
            filled();
        regs().write(fpga::TX_ADDR, 0x3FFFFC00);
        regs().write(fpga::TX_END, 0x3FFFFC00);
        // The 64-bit count goes out in two halves: 0xFFFFFFFF00000010 is written as 0x00000010 and
        // 0xFFFFFFFF.
        regs().write(fpga::TX_COUNT_LO, static_cast<std::uint32_t>(count));
        regs().write(fpga::TX_COUNT_HI, static_cast<std::uint32_t>(count >> 32));
        regs().write(fpga::TX_OFFSET, offset);
        regs().write(fpga::TX_ADDR, kTxStart);
        // Bits 2 and 4 start the fetching. Only when bit 17 reports valid data does the last write
        // add bit 3, which starts the playback. A timeout in between returns from this helper
        // alone, and the test goes on to its own waits.
        regs().write(fpga::TX_CTRL, ctrl | 0x14);
        ASSERT_TRUE(wait_for([&] { return regs().read(fpga::TX_CTRL) & (1u << 17); })) << "read data valid";
        regs().write(fpga::TX_CTRL, ctrl | 0x1C);
    }
    bool finished() { return regs().read(fpga::TX_CTRL) & (1u << 16); }
};

// In ctrl, bit 5 (0x20) selects 16-bit samples in the ring; without it they are packed 12-bit. The
// odd count and the odd offset make playback begin or end in the middle of a packed pair.
struct PlayCase {
    const char* name;
    std::uint32_t ctrl;
    std::uint64_t count;
    std::uint32_t offset;
};

class TxPlays : public TxTest, public testing::WithParamInterface<PlayCase> {};

TEST_P(TxPlays, ExactlyCountSamplesFromOffset)
{
    const auto& c = GetParam();
    make("sample_rate = 1e6\ntx_capture = captured.raw\n");
    const bool wide = c.ctrl & 0x20;
    std::vector<std::int16_t> pattern(20000);
    // Neighbouring values differ in both patterns, so playback shifted by a single sample fails
    // the comparison. The wide one uses all 16 bits, which a path that cut samples to 12 bits
    // would not reproduce.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::int16_t>(wide ? (i * 7919) & 0xFFFF : emu::counter_sample(i * 13));
    if (wide)
        std::memcpy(ring(kTxStart), pattern.data(), pattern.size() * 2);
    else
        emu::pack12(pattern, ring(kTxStart));
    start(c.ctrl, c.count, c.offset);
    ASSERT_TRUE(wait_for([&] { return finished(); }));
    // The count is in single 16-bit values for the 0xE0 case too: 4000 there means 4000 captured
    // values, not 4000 pairs.
    EXPECT_EQ(rings().tx_played(), c.count);
    // The path is stopped before the capture file is read.
    regs().write(fpga::TX_CTRL, c.ctrl | 2);
    auto captured = read_capture(dir() / "captured.raw");
    ASSERT_EQ(captured.size(), c.count);
    // With offset 7 and count 4999 the first captured value is pattern[7] and the last is
    // pattern[5005].
    for (std::size_t i = 0; i < c.count; ++i)
        ASSERT_EQ(captured[i], pattern[c.offset + i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, TxPlays,
                         testing::Values(PlayCase{"real12", 0x80, 5000, 0}, PlayCase{"real12odd", 0x80, 4999, 7},
                                         PlayCase{"real16", 0xA0, 6000, 3}, PlayCase{"cplx16", 0xE0, 4000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TxTest, CountHighAllOnesPlaysUntilStopped)
{
    make("sample_rate = 1e6\n");
    // The low half asks for just 16 samples. If the all-ones high half were not taken as endless,
    // playing 50000 samples and still being unfinished would not be possible in the way checked
    // below.
    start(0x80, 0xFFFFFFFF00000010ull, 0);
    ASSERT_TRUE(wait_for([&] { return rings().tx_played() > 50000; }));
    EXPECT_FALSE(finished());
    std::uint32_t a = regs().read(fpga::TX_ADDR);
    EXPECT_GE(a, kTxStart);
    EXPECT_LT(a, 0x3FFFFC00u);
    regs().write(fpga::TX_CTRL, 0x80 | 2);
    // The count is read straight after the stop and again 20 ms later, when a running path would
    // be some 20000 samples further. The stop must therefore have taken effect by the time the
    // register write returns.
    std::uint64_t played = rings().tx_played();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rings().tx_played(), played) << "stopped";
}

struct UnderrunCase {
    const char* name;
    std::uint32_t ctrl;
    const char* capture;
    std::uint64_t expected;
};

class Underruns : public TxTest, public testing::WithParamInterface<UnderrunCase> {};

TEST_P(Underruns, CountedForStretchesNotFilledSinceLastPlayed)
{
    const auto& c = GetParam();
    make(std::string("sample_rate = 1e6\n") + c.capture);
    // The SSD fills the first 8 KiB (16 units of 512 bytes); 8192 samples
    // take 16 KiB (16-bit) or 12 KiB (12-bit).
    start(c.ctrl, 8192, 0, [&] { rings().note_device_write(kTxStart, 8192); });
    ASSERT_TRUE(wait_for([&] { return finished(); }));
    // Underruns are counted per 512-byte unit: 16-bit samples need 32 units and 12-bit ones 24, of
    // which 16 were filled. The captured rows expect the same numbers, as writing a capture must
    // not change the accounting.
    EXPECT_EQ(rings().underruns(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Underruns,
                         testing::Values(UnderrunCase{"wide", 0xA0, "", 16}, UnderrunCase{"packed", 0x80, "", 8},
                                         UnderrunCase{"wide_captured", 0xA0, "tx_capture = c.raw\n", 16},
                                         UnderrunCase{"packed_captured", 0x80, "tx_capture = c.raw\n", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Filling a stretch again before it was played destroys samples: counted,
// unlike a fill of what has been played.
TEST_F(TxTest, FillsOfStretchesNotYetPlayedCountAsOverwrites)
{
    make("sample_rate = 1e6\n");
    // 8 KiB filled twice before the start: 16 stretches overwritten.
    start(0x80, 8192, 0, [&] {
        rings().note_device_write(kTxStart, 8192);
        rings().note_device_write(kTxStart, 8192);
    });
    ASSERT_TRUE(wait_for([&] { return finished(); }));
    EXPECT_EQ(rings().overwrites(), 16u);
    // 8192 12-bit samples took 12 KiB: all played, so refilling is harmless.
    rings().note_device_write(kTxStart, 12288);
    EXPECT_EQ(rings().overwrites(), 16u);
    // Not yet played: the stretches after them.
    rings().note_device_write(kTxStart + 12288, 1024);
    // Two units of 512 bytes, filled a moment ago and still waiting, are replaced: 16 becomes 18.
    // The fill before this one only made them pending.
    rings().note_device_write(kTxStart + 12288, 1024);
    EXPECT_EQ(rings().overwrites(), 18u);
}

// After an underrun the late fill of a stretch holds nothing still to be
// played: the fill of the next lap that replaces it is no overwrite.
TEST_F(TxTest, TheLateFillAfterAnUnderrunIsNoOverwrite)
{
    make("sample_rate = 1e6\n");
    // 8192 12-bit samples take 24 stretches; the first 16 are filled.
    start(0x80, 8192, 0, [&] { rings().note_device_write(kTxStart, 8192); });
    ASSERT_TRUE(wait_for([&] { return finished(); }));
    EXPECT_EQ(rings().underruns(), 8u);
    rings().note_device_write(kTxStart + 8192, 4096); // too late
    rings().note_device_write(kTxStart + 8192, 4096); // the next lap's
    EXPECT_EQ(rings().overwrites(), 0u);
    rings().note_device_write(kTxStart + 8192, 4096); // and that one lost
    // The first fill came for units already played as underruns, so it left nothing pending and
    // the second could replace it for free. The second was pending, so the third destroys its 4096
    // / 512 = 8 units.
    EXPECT_EQ(rings().overwrites(), 8u);
}

struct WaitCase {
    const char* name;
    std::uint32_t ctrl;
    std::uint64_t count;
    std::uint32_t filled;       // bytes filled before the start
    std::uint64_t played_first; // samples played before the path waits
};

class WaitsForFill : public TxTest, public testing::WithParamInterface<WaitCase> {};

// With tx_underrun = wait the path plays the samples whose bytes have been
// filled and holds at the first one that has not, then goes on once it is:
// the capture is the ring's content in order, nothing counts as underrun.
TEST_P(WaitsForFill, HoldsAtTheFirstUnfilledStretch)
{
    const auto& c = GetParam();
    make("sample_rate = 1e6\ntx_capture = c.raw\ntx_underrun = wait\n");
    const bool wide = c.ctrl & 0x20;
    std::vector<std::int16_t> pattern(20000);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::int16_t>(wide ? (i * 7919) & 0xFFFF : emu::counter_sample(i * 13));
    if (wide)
        std::memcpy(ring(kTxStart), pattern.data(), pattern.size() * 2);
    else
        emu::pack12(pattern, ring(kTxStart));
    start(c.ctrl, c.count, 0, [&] { rings().note_device_write(kTxStart, c.filled); });
    ASSERT_TRUE(wait_for([&] { return rings().tx_played() >= c.played_first; }));
    // Where the filled bytes cover the whole count, as with 341 packed samples in 512 bytes, the
    // path never has to hold and the test goes straight to the end.
    if (c.played_first < c.count) {
        // Long enough for about 30000 samples at this rate, more than any count in the table, so
        // an unchanged count means the path really holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(rings().tx_played(), c.played_first) << "holds while the stretch is not filled";
        EXPECT_GT(rings().tx_waits(), 0u);
        EXPECT_FALSE(finished());
        // The samples have been in the ring since before the start; this only reports them as
        // filled. 40000 bytes reach past the end of the longest case, 16000 bytes for 8000 wide
        // samples.
        rings().note_device_write(kTxStart + c.filled, 40000);
    }
    ASSERT_TRUE(wait_for([&] { return finished(); }));
    regs().write(fpga::TX_CTRL, c.ctrl | 2);
    auto captured = read_capture(dir() / "c.raw");
    ASSERT_EQ(captured.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i)
        ASSERT_EQ(captured[i], pattern[i]) << "sample " << i;
    EXPECT_EQ(rings().underruns(), 0u);
    EXPECT_EQ(rings().overwrites(), 0u);
}

// 12-bit: sample 2p lies in bytes 3p and 3p + 1, sample 2p + 1 in 3p + 1 and
// 3p + 2. 4 KiB hold samples 0 ... 2729; 512 bytes hold 0 ... 340.
INSTANTIATE_TEST_SUITE_P(Table, WaitsForFill,
                         testing::Values(WaitCase{"packed", 0x80, 8000, 4096, 2730},
                                         WaitCase{"wide", 0xA0, 8000, 4096, 2048},
                                         WaitCase{"packed_ends_in_the_filled_bytes", 0x80, 341, 512, 341},
                                         WaitCase{"packed_pair_across_stretches", 0x80, 342, 512, 341}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingsTest, LoopbackReceivesWhatIsPlayed)
{
    make("rx_source = loopback\nsample_rate = 1e6\n");
    std::vector<std::int16_t> pattern(200000);
    // Starts at counter_sample(1) because the search further down takes the first non-zero sample
    // received as the start of the playback, so pattern[0] must not be zero.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = emu::counter_sample(i + 1);
    emu::pack12(pattern, ring(kTxStart));
    // Taken before the transmit path starts, so that the first sample played is sure to lie
    // between this position and the one read after the end.
    std::uint32_t from = regs().read(fpga::RX_ADDR);
    regs().write(fpga::TX_CTRL, 0x80 | 3);
    regs().write(fpga::TX_COUNT_LO, 50000);
    regs().write(fpga::TX_COUNT_HI, 0);
    regs().write(fpga::TX_ADDR, kTxStart);
    regs().write(fpga::TX_CTRL, 0x80 | 0x14);
    ASSERT_TRUE(wait_for([&] { return regs().read(fpga::TX_CTRL) & (1u << 17); }));
    regs().write(fpga::TX_CTRL, 0x80 | 0x1C);
    ASSERT_TRUE(wait_for([&] { return regs().read(fpga::TX_CTRL) & (1u << 16); }));
    std::uint32_t to = regs().read(fpga::RX_ADDR);
    std::vector<std::int16_t> received;
    emu::unpack12(ring(from), to - from, received);
    // Somewhere in what was received lies the counter, 50000 samples of it.
    std::size_t at = 0;
    while (at < received.size() && received[at] == 0)
        ++at;
    // Makes sure that all 50000 samples had arrived before the comparison indexes them; it also
    // catches a reception of nothing but zeros.
    ASSERT_LE(at + 50000, received.size());
    for (std::size_t i = 0; i < 50000; ++i)
        ASSERT_EQ(received[at + i], pattern[i]) << "sample " << i;
}

TEST_F(RingsTest, ReaderFollowingTheWriterSeesNoOverrunButALappedOneDoes)
{
    make("rx_source = counter\nsample_rate = 4e6\n");
    // 120000 bytes are 80000 samples, a lap of 20 ms at 4 MS/s.
    const std::uint32_t length = 3 * 40000;
    regs().write(fpga::RX_END, kRxStart + length);
    regs().write(fpga::RX_ADDR, kRxStart);
    // A reader that copies what has been published, in order, for two laps.
    std::uint64_t copied = 0;
    while (copied < 2 * length) {
        std::uint32_t w = regs().read(fpga::RX_ADDR) - kRxStart;
        std::uint64_t at = copied % length;
        // When the writer has wrapped, this round reads only to the ring's end and the next one
        // starts at offset 0. With at = 119400 and w = 600 it reports 600 bytes, and the head
        // follows separately, so no report crosses the end.
        std::uint64_t upto = w >= at ? w : length;
        if (upto > at) {
            rings().note_device_read(kRxStart + at, upto - at);
            copied += upto - at;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(rings().overruns(), 0u);
    // Now stall for more than a lap and continue where it stopped.
    std::uint64_t before = rings().samples_written();
    // The limit is compared with samples, not bytes: more than 240000 samples are 360000 bytes,
    // three laps of this ring.
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - before > 2 * length; }));
    std::uint64_t at = copied % length;
    std::uint32_t w = regs().read(fpga::RX_ADDR) - kRxStart;
    std::uint64_t n = (w > at ? w - at : length - at) / 2;
    if (n == 0)
        n = 3;
    rings().note_device_read(kRxStart + at, n);
    // One report over lapped data counts once, however many bytes it covers.
    EXPECT_EQ(rings().overruns(), 1u);
}

TEST_F(RingsTest, FileSourceRepeatsTheUsersSamples)
{
    std::vector<std::int16_t> mine(3000);
    // The values run from -2000 to 1999, inside the 12-bit range, and no two of the 3000 are equal
    // because 37 and 4000 share no factor. The search for the phase relies on that: one sample is
    // enough to find the place in the file.
    for (std::size_t i = 0; i < mine.size(); ++i)
        mine[i] = static_cast<std::int16_t>((i * 37) % 4000 - 2000);
    std::vector<std::uint8_t> packed(mine.size() / 2 * 3);
    emu::pack12(mine, packed.data());
    // Written before make(), so the file is there when the source is configured. rx_file names it
    // relative to the state directory, dir().
    write_text(dir() / "home/root/samples.bin", std::string(packed.begin(), packed.end()));
    make("rx_source = file\nrx_file = home/root/samples.bin\nsample_rate = 1e6\n");
    regs().write(fpga::RX_ADDR, kRxStart);
    std::uint64_t start = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - start > 10000; }));
    std::uint32_t w = regs().read(fpga::RX_ADDR);
    std::vector<std::int16_t> samples;
    emu::unpack12(ring(kRxStart), w - kRxStart, samples);
    // More than two file lengths in the ring mean that the seam from the last sample back to the
    // first is compared as well.
    ASSERT_GT(samples.size(), 2 * mine.size());
    // The ring holds the file from some phase on, repeated.
    std::size_t phase = 0;
    while (phase < mine.size() && mine[phase] != samples[0])
        ++phase;
    ASSERT_LT(phase, mine.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], mine[(phase + i) % mine.size()]) << "sample " << i;
}

TEST_F(RingsTest, FileSourceOutsideTheStateDirectoryIsSilence)
{
    // The path climbs out of the state directory. The source is expected to keep its pace, as the
    // waits on the sample count show, but to deliver zeros.
    make("rx_source = file\nrx_file = ../../etc/passwd\nsample_rate = 1e6\n");
    std::uint64_t start = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - start > 2000; }));
    // The peak is restarted once the source is running, so the zero read at the end speaks for at
    // least 2000 fresh samples.
    regs().write(fpga::RX_PEAK, 0);
    start = rings().samples_written();
    ASSERT_TRUE(wait_for([&] { return rings().samples_written() - start > 2000; }));
    EXPECT_EQ(regs().read(fpga::RX_PEAK), 0u);
}
