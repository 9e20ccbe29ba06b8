/*
 * Checks the spectrum processor, the live filter derived from a calibration record, and the plot
 * data object they feed. Test signals are built as integer samples, packed into the 12-bit wire
 * layout and run through process together with a filter, which yields 128 dB bins and a 1024-point
 * trace. Expected levels are worked out here from first principles rather than copied from a run.
 * One instance is also shared between threads, so process has to keep its results in the caller's
 * vectors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <numeric>
#include <thread>

#include "plugin/core/plot_data.hpp"
#include "plugin/core/spectrum.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using StreamCask::calibration;
using StreamCask::Spectrum;

// Packs two samples into three bytes, low byte first, with the earlier sample in the low 12 bits.
// {1, -1} gives v = 0xFFF001 and the bytes 01 F0 FF. The mask keeps the two's complement bits, so
// values outside -2048...2047 would wrap, and an odd last sample is dropped.
Bytes pack12(const std::vector<int>& x)
{
    Bytes b;
    for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
        const std::uint32_t v =
            (static_cast<std::uint32_t>(x[i]) & 0xFFF) | (static_cast<std::uint32_t>(x[i + 1]) & 0xFFF) << 12;
        b.insert(b.end(),
                 {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)});
    }
    return b;
}

// Sets only the centre tap, to the largest positive 18-bit value, 131071/131072 or nearly 1. The
// other words stay as calibration constructs them, and p sets the full-scale power.
calibration passThrough(float p)
{
    calibration c;
    c.words[0] = 0x1FFFF;
    c.full_scale_dbm = p;
    return c;
}

// Amplitudes up to 2047 survive pack12; a larger one would wrap there instead of clipping.
std::vector<int> sine(double cyclesPerSample, double amplitude, double phase)
{
    std::vector<int> x(Spectrum::kSamples);
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<int>(
            std::lround(amplitude * std::cos(2 * std::numbers::pi * cyclesPerSample * static_cast<double>(n) + phase)));
    return x;
}

TEST(Spectrum, SilenceIsTheFloorInEveryBin)
{
    Spectrum s;
    std::vector<float> db, trace;
    s.process(Bytes(1536, 0), StreamCask::liveFilter(passThrough(0)), db, trace);
    ASSERT_EQ(db.size(), 128u);
    ASSERT_EQ(trace.size(), 1024u);
    // Zero power has no logarithm, so the expected floor is the smallest normal float, 2^-126,
    // expressed in dB.
    const double floor = 10 * std::log10(std::ldexp(1.0, -126)); // -379.29
    for (float v : db) EXPECT_NEAR(v, floor, 0.01);
    EXPECT_NEAR(floor, -379.3, 0.01);
}

struct SineCase {
    int bin;
    float p;
};

class FullScaleSine : public ::testing::TestWithParam<SineCase> {};

// A full-scale sine in the middle of bin k peaks at 10 log10(0.05 x 10^(P/10)),
// P - 13.01 dB, for full-scale power P.
TEST_P(FullScaleSine, PeaksAtFullScaleMinus13dB)
{
    Spectrum s;
    std::vector<float> db, trace;
    const auto [bin, p] = GetParam();
    // bin / 256.0 cycles per sample puts the tone exactly on bin k of a 256-point transform: bin
    // 32 is 0.125. The filter scales full scale to an amplitude of sqrt(0.1 x 10^(P/10)), and half
    // its square is the mean power, hence the 0.05.
    s.process(pack12(sine(bin / 256.0, 2047, 0.3)), StreamCask::liveFilter(passThrough(p)), db, trace);
    const auto peak = std::max_element(db.begin(), db.end());
    EXPECT_EQ(peak - db.begin(), bin);
    EXPECT_NEAR(*peak, p + 10 * std::log10(0.05), 0.1);
    EXPECT_NEAR(10 * std::log10(0.05), -13.01, 0.001);
    // Far from the tone only the window's side lobes and quantisation remain.
    for (int k = 0; k < 128; ++k) {
        // The window spreads the tone over its main lobe, so six bins on either side are left out.
        if (std::abs(k - bin) <= 6) continue;
        EXPECT_LT(db[static_cast<std::size_t>(k)], *peak - 60) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, FullScaleSine,
                         ::testing::Values(SineCase{32, 0}, SineCase{10, -10}, SineCase{64, 7.5f},
                                           SineCase{100, 24.31f}, SineCase{120, -3}));

// The window's spectrum, sampled finely: every side lobe is at least 100 dB
// below the main lobe.
TEST(Spectrum, WindowSideLobesAtOrBelowMinus100dB)
{
    Spectrum s;
    const std::vector<float>& w = s.window();
    ASSERT_EQ(w.size(), 256u);
    EXPECT_FLOAT_EQ(w[128], 1.0f);
    // An even length: symmetric about 127.5.
    for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(w[127 - i], w[128 + i], 1e-6) << i;
    EXPECT_LE(*std::max_element(w.begin(), w.end()), 1.0f + 1e-6f);

    // 8192 points for a 256-sample window give 32 steps per bin, fine enough to see the lobes
    // between the bins.
    const int points = 8192;
    std::vector<double> response(points / 2 + 1);
    for (int f = 0; f <= points / 2; ++f) {
        double re = 0, im = 0;
        for (int n = 0; n < 256; ++n) {
            const double a = 2 * std::numbers::pi * f * n / points;
            re += w[static_cast<std::size_t>(n)] * std::cos(a);
            im -= w[static_cast<std::size_t>(n)] * std::sin(a);
        }
        response[static_cast<std::size_t>(f)] = std::hypot(re, im);
    }
    // Walks down from zero frequency until the response stops falling. That first minimum ends the
    // main lobe, and whatever follows counts as side lobe.
    std::size_t edge = 1;
    while (edge + 1 < response.size() && response[edge + 1] < response[edge]) ++edge;
    // The main lobe of a 100 dB window of 256 points is a few bins wide.
    EXPECT_GT(edge, std::size_t{points / 256});
    EXPECT_LT(edge, std::size_t{6 * points / 256});
    double highest = 0;
    for (std::size_t f = edge; f < response.size(); ++f) highest = std::max(highest, response[f]);
    // -100 dB as designed, give or take what rounding the window to floats moves.
    EXPECT_LE(20 * std::log10(highest / response[0]), -100.0 + 0.01);
    EXPECT_GT(20 * std::log10(highest / response[0]), -101.0); // not a much wider window than asked for
    // A tone of amplitude A peaks at A x sum / 2 in the transform. Squared and multiplied by 2 /
    // sum^2 this is A^2 / 2, its mean power, whatever the window's sum.
    EXPECT_NEAR(s.scale(), 2.0 / std::pow(std::accumulate(w.begin(), w.end(), 0.0), 2), 1e-9);
}

TEST(Spectrum, TraceIsTheUnpackedSamples)
{
    std::vector<int> x(1024);
    // 37 and 4096 share no factor, so the 1024 values are all different and cover both signs. The
    // trace must return them as raw counts, without the filter's gain.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int>(i * 37 % 4096) - 2048;
    Spectrum s;
    std::vector<float> db, trace;
    s.process(pack12(x), StreamCask::liveFilter(passThrough(0)), db, trace);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(trace[i], static_cast<float>(x[i])) << i;
}

// Plans are made once; pool threads execute them on their own arrays.
TEST(Spectrum, ConcurrentMessagesGiveTheSameResult)
{
    Spectrum s;
    const Bytes packed = pack12(sine(0.1, 1500, 1));
    const auto h = StreamCask::liveFilter(passThrough(3));
    std::vector<float> want, trace;
    s.process(packed, h, want, trace);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            Spectrum mine; // another instance planning meanwhile
            for (int i = 0; i < 200; ++i) {
                // Even rounds use the shared instance and odd rounds the thread's own. The output
                // vectors belong to the round, and the results must match the single-threaded one
                // exactly.
                std::vector<float> db, tr;
                (i % 2 ? mine : s).process(packed, h, db, tr);
                if (db != want) ++mismatches;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Spectrum, FillsThePlotItemsSpectrumFirst)
{
    Spectrum s;
    StreamCask::PlotData spectrum, samples;
    // The lambdas run inside the emitting call, so the vector records the order in which process
    // filled the two items.
    std::vector<std::string> order;
    QObject::connect(&spectrum, &StreamCask::PlotData::update, [&] { order.push_back("spectrum"); });
    QObject::connect(&samples, &StreamCask::PlotData::update, [&] { order.push_back("samples"); });
    s.process(Bytes(1536, 0), StreamCask::liveFilter(passThrough(0)), spectrum, samples);
    EXPECT_EQ(order, (std::vector<std::string>{"spectrum", "samples"}));
    std::lock_guard lock(spectrum.mutex());
    EXPECT_EQ(spectrum.y().size(), 128u);
}

TEST(Spectrum, Axes)
{
    const auto x = Spectrum::spectrumAxis();
    ASSERT_EQ(x.size(), 128u);
    EXPECT_FLOAT_EQ(x[0], 2.39e9f);
    // The axis starts at 2.39e9 and steps by 781250 per bin, which puts the last bin at 2489218750
    // before rounding to float.
    EXPECT_FLOAT_EQ(x[127], static_cast<float>(2.39e9 + 127 * 781250.0));
    const auto n = Spectrum::samplesAxis();
    ASSERT_EQ(n.size(), 1024u);
    EXPECT_EQ(n[1023], 1023.0f);
}

TEST(LiveFilter, FromTheCalibrationRecord)
{
    calibration c;
    const std::int32_t taps[20] = {0x1FFFF, -0x20000, 1000, -1, 0, 77, -77, 0x10000};
    // Words hold 18-bit two's complement: -1 is stored as 0x3FFFF and -0x20000 as 0x20000. The
    // list includes both ends of the range to catch a missing sign extension; the twelve taps not
    // listed are zero.
    for (std::size_t k = 0; k < 20; ++k) c.words[k] = static_cast<std::uint32_t>(taps[k]) & 0x3FFFF;
    c.full_scale_dbm = 4.5f;
    const auto h = StreamCask::liveFilter(c);
    const auto taps39 = StreamCask::rxFirTaps(c);
    for (std::size_t k = 0; k < 20; ++k) {
        const double want = taps[k] / 131072.0 * std::pow(10.0, 4.5 / 20) * std::sqrt(0.1) / 2048;
        EXPECT_FLOAT_EQ(h[k], static_cast<float>(want)) << k;
        // The 39 taps mirror the 20 around index 19: h[0] is the centre and h[19] stands at both
        // ends.
        EXPECT_EQ(taps39[19 + k], static_cast<double>(h[k]));
        EXPECT_EQ(taps39[19 - k], static_cast<double>(h[k]));
    }
}

TEST(PlotData, SetYSignalsUnderTheLockSetXDoesNot)
{
    StreamCask::PlotData d;
    int updates = 0;
    bool lockedDuringSignal = false;
    QObject::connect(&d, &StreamCask::PlotData::update, [&] {
        ++updates;
        lockedDuringSignal = !d.mutex().try_lock();
        if (!lockedDuringSignal) d.mutex().unlock();
    });
    d.setX({1, 2, 3});
    EXPECT_EQ(updates, 0);
    // Joining before the checks lets updates and lockedDuringSignal be plain variables although
    // another thread writes them.
    std::thread([&] { d.setY({4, 5, 6}); }).join(); // from a pool-like thread
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(lockedDuringSignal);
    std::lock_guard lock(d.mutex());
    EXPECT_EQ(d.x(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(d.y(), (std::vector<float>{4, 5, 6}));
}

} // namespace
