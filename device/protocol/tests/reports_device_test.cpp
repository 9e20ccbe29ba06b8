// Status reports and sample snapshots on the data channel: Tessiv30App on a
// fresh emulated instrument, the test playing the host.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/device.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessiv::testkit;

constexpr double kCounterHz = 200e6; // the emulated FPGA counter

// The common launch of these tests; only the configuration pairs differ between them.
Options launch(std::vector<std::pair<std::string, std::string>> conf = {})
{
    Options o;
    o.program = TESSIV30APP;
    o.transaction_id = "-7";
    o.conf = std::move(conf);
    return o;
}

// The low word comes first. Each half is widened before the shift, since a 32-bit value cannot be
// shifted by 32.
std::uint64_t le64(const bytes& b, std::size_t at)
{
    return std::uint64_t(get_le32(b, at)) | std::uint64_t(get_le32(b, at + 4)) << 32;
}

// The next message of `type`, skipping others.
std::optional<DataMessage> next_of(Stream& host, std::uint8_t type, milliseconds timeout)
{
    // The deadline covers the whole search, so a steady flow of other types cannot keep it going.
    // It can overrun by at most the one read in progress.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = host.read_data(200ms);
        if (m && m->type == type)
            return m;
    }
    return std::nullopt;
}

// Unpacks two signed 12-bit samples from each three bytes, the earlier one in the low bits. The
// bytes 01 F0 FF make v = 0xFFF001, which gives 0x001 = 1 and then 0xFFF = 4095 - 4096 = -1.
std::vector<int> unpack12(const bytes& b)
{
    std::vector<int> out;
    // One or two bytes left over at the end are ignored.
    for (std::size_t i = 0; i + 3 <= b.size(); i += 3) {
        std::uint32_t v = b[i] | b[i + 1] << 8 | b[i + 2] << 16;
        for (std::uint32_t s : {v & 0xFFF, v >> 12 & 0xFFF})
            out.push_back(s >= 2048 ? int(s) - 4096 : int(s));
    }
    return out;
}

class Reports : public testing::Test {
protected:
    // Has to run first in each test: dev is empty and host unconnected until then. The data
    // connection is made before a period is set, so the first report has somewhere to go.
    void start(std::vector<std::pair<std::string, std::string>> conf = {})
    {
        dev.emplace(launch(std::move(conf)));
        ASSERT_TRUE(dev->start()) << dev->output();
        host = dev->connect_data();
        ASSERT_TRUE(host.is_open());
    }
    // Sends the period as a 32-bit number, with 0 switching the messages off again. A successful
    // reply repeats the command's code.
    void set(std::uint8_t code, std::uint32_t period)
    {
        auto r = dev->command(code, le32(period));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->code, code);
    }
    std::optional<Device> dev;
    Stream host;
};

TEST_F(Reports, StatusAtTheHostsPeriod)
{
    start();
    EXPECT_TRUE(host.quiet_for(500ms)) << "reports are off until the host sets a period";
    set(0x21, 2);
    // Six reports give five intervals to check.
    std::vector<std::uint64_t> counters;
    while (counters.size() < 6) {
        auto m = next_of(host, 0xC1, 5000ms);
        ASSERT_TRUE(m) << dev->output();
        // Five 64-bit words: the counter, then the four that are checked for zero below.
        ASSERT_EQ(m->payload.size(), 40u) << "48 bytes on the wire";
        EXPECT_TRUE(m->trailer_ok);
        counters.push_back(le64(m->payload, 0));
        for (std::size_t at = 8; at < 40; at += 8)
            EXPECT_EQ(le64(m->payload, at), 0u) << "no transfer runs";
    }
    // The instrument's own counter is the measure, so delays on the way to the host do not count.
    // The bound of 0.15 s is 30 million ticks.
    for (std::size_t i = 1; i < counters.size(); ++i) {
        ASSERT_GT(counters[i], counters[i - 1]);
        // Never sooner than the period allows (later is the machine's load).
        EXPECT_GE(double(counters[i] - counters[i - 1]) / kCounterHz, 0.15) << i;
    }

    set(0x21, 0);
    // One report may have been on its way.
    (void)next_of(host, 0xC1, 300ms);
    EXPECT_TRUE(host.quiet_for(1000ms));
    set(0x21, 5);
    // Only the distance from this report to the next is measured; when the first one falls after
    // the command is left open.
    auto m = next_of(host, 0xC1, 3000ms);
    ASSERT_TRUE(m) << "a report follows soon after the period is set again";
    auto n = next_of(host, 0xC1, 5000ms);
    ASSERT_TRUE(n);
    EXPECT_GE(double(le64(n->payload, 0) - le64(m->payload, 0)) / kCounterHz, 0.45);
}

TEST_F(Reports, CounterSnapshotsAreConsecutiveSamples)
{
    // A slow sample clock: the writer cannot lap the ring while a snapshot is copied.
    start({{"rx_source", "counter"}, {"sample_rate", "1e6"}});
    set(0x22, 1);
    // Each snapshot is checked by itself; samples may be missing between one and the next.
    for (int k = 0; k < 4; ++k) {
        auto m = next_of(host, 0xC2, 5000ms);
        ASSERT_TRUE(m) << dev->output();
        // 1024 samples of 12 bits: 1024 * 3 / 2 = 1536 bytes.
        ASSERT_EQ(m->payload.size(), 1536u) << "1544 bytes on the wire";
        auto s = unpack12(m->payload);
        ASSERT_EQ(s.size(), 1024u);
        // The modulus lets the counter wrap: from 2047 to -2048 the difference is -4095, and
        // adding 4096 gives 1.
        for (std::size_t i = 1; i < s.size(); ++i)
            ASSERT_EQ((s[i] - s[i - 1] + 4096) % 4096, 1) << "sample " << i << " of snapshot " << k;
    }
    set(0x22, 0);
    (void)next_of(host, 0xC2, 300ms);
    EXPECT_TRUE(host.quiet_for(1000ms));
}

// Least-squares fit of a + b cos(wn) + c sin(wn): amplitude and residual RMS.
void fit_tone(const std::vector<int>& s, double w, double* amplitude, double* rms)
{
    // The normal equations of the fit, a 3x3 matrix with the right-hand side as fourth column.
    double m[3][4] = {};
    for (std::size_t n = 0; n < s.size(); ++n) {
        double f[3] = {1.0, std::cos(w * double(n)), std::sin(w * double(n))};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                m[i][j] += f[i] * f[j];
            m[i][3] += f[i] * s[n];
        }
    }
    // Gauss-Jordan elimination without pivoting. It needs non-zero diagonal elements, which many
    // samples of a tone well away from zero and half the sample rate provide.
    for (int i = 0; i < 3; ++i)
        for (int r = 0; r < 3; ++r) {
            if (r == i)
                continue;
            double k = m[r][i] / m[i][i];
            for (int c = 0; c < 4; ++c)
                m[r][c] -= k * m[i][c];
        }
    // Each row now holds a single unknown, so one division solves it. p[0] is the constant offset,
    // which counts towards neither amplitude nor residual.
    double p[3] = {m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
    *amplitude = std::hypot(p[1], p[2]);
    double sum = 0;
    for (std::size_t n = 0; n < s.size(); ++n) {
        double e = s[n] - (p[0] + p[1] * std::cos(w * double(n)) + p[2] * std::sin(w * double(n)));
        sum += e * e;
    }
    *rms = std::sqrt(sum / double(s.size()));
}

TEST_F(Reports, ToneSnapshotsAreTheToneAtTheAttenuatorsLevel)
{
    // The noise is set far below one count, so the residual shows rounding alone. At these rates
    // 50 kHz would be 6553.6 periods in the source's 131072 samples, hence 6554 whole ones in w.
    start({{"rx_source", "tone"},
           {"sample_rate", "1e6"},
           {"tone_frequency", "50e3"},
           {"tone_level_dbfs", "-12"},
           {"noise_dbfs", "-200"}});
    // The source rounds the frequency to whole periods in 131072 samples.
    const double w = 2 * M_PI * std::round(50e3 / 1e6 * 131072) / 131072;
    set(0x22, 1);
    // Reads snapshots until one is within 1 % of the expected amplitude. After ten misses the
    // values of the last fit are judged and the test fails.
    auto check = [&](double expected) {
        double amplitude = 0, rms = 0;
        // Snapshots lag the writer by 64 KiB; skip those from before a change.
        for (int k = 0; k < 10; ++k) {
            auto m = next_of(host, 0xC2, 5000ms);
            ASSERT_TRUE(m) << dev->output();
            fit_tone(unpack12(m->payload), w, &amplitude, &rms);
            if (std::abs(amplitude - expected) < 0.01 * expected)
                break;
        }
        EXPECT_NEAR(amplitude, expected, 0.01 * expected);
        // Rounding to whole counts alone gives an RMS of about 0.29.
        EXPECT_LT(rms, 1.0) << "only the tone, rounded to whole counts";
    };
    // Full scale is 2047 counts; 12 dB below it is about 514.
    check(2047 * std::pow(10.0, -12 / 20.0));
    // 12 steps of 0.5 dB on the receive attenuator.
    auto r = dev->command(0x01, bytes{1, 12});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->code, 0x01);
    // 12 * 0.5 dB more attenuation makes -18 dB, about 258 counts.
    check(2047 * std::pow(10.0, -18 / 20.0));
}

} // namespace
