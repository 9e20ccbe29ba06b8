// The emulated instrument's front end against the host's conversions: a tone
// of known power at a receive connector reads as that power in the
// spectrum (dBm, as `streamcask spectrum` prints it), on the page's scale
// (13.01 dB lower) and in a Volts download (mean square = milliwatts),
// across the band, the attenuator and both ports, when the instrument has
// its factory calibration record; without one the levels are off by what the
// neutral defaults imply.
//
// In-process: the emulator's source makes the ADC samples of one table
// period, the record is the one written to a new instrument's flash, and the
// host's own code converts them (Spectrum::process with liveFilter, as the
// page and the command line do; FileWriterFIR with voltsFilter, as a Volts
// download does). The level offset is read from the record the way the
// device answers it (stored - 21.89, + 40 for the Tx / Rx port).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/factory_calibration.hpp"
#include "emulator/front_end.hpp"
#include "emulator/rx_source.hpp"
#include "plugin/core/file_writer.hpp"
#include "plugin/core/spectrum.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fe = emu::front_end;
using StreamCask::calibration;

constexpr std::uint32_t kSerial = 0x1A2B;
constexpr double kPageToDbm = 13.010299956639813; // 10 log10(1000 mW/W / 50 ohm)
constexpr double kBinHz = 200e6 / 256;

const std::string& partition(emu::CalibrationKind kind)
{
    static const std::string valid = emu::calibration_partition(kSerial, emu::CalibrationKind::Valid);
    static const std::string blank = emu::calibration_partition(kSerial, emu::CalibrationKind::Blank);
    return kind == emu::CalibrationKind::Valid ? valid : blank;
}

std::uint32_t u32_at(const std::string& s, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// GET_FIR's answer for a port (0 Monitor In, 1 Tx / Rx) and attenuation.
calibration record_of(int port, unsigned steps, bool valid)
{
    calibration cal;
    if (!valid) {
        // What the device holds without a valid record: pass-through taps,
        // 46.2 for Monitor In and the blank flash's 0 for Tx / Rx.
        cal.words[0] = 0x1FFFF;
        cal.full_scale_dbm = port == 0 ? 46.2f - 21.89f : 0.0f + 40.0f - 21.89f;
        return cal;
    }
    const std::string& flash = partition(emu::CalibrationKind::Valid);
    const std::size_t at = emu::calibration::rx_record(port, static_cast<int>(steps));
    for (std::size_t k = 0; k < 20; ++k)
        cal.words[k] = u32_at(flash, at + 4 * k);
    float stored;
    std::memcpy(&stored, flash.data() + at + 80, 4);
    cal.full_scale_dbm = port == 0 ? stored - 21.89f : stored + 40.0f - 21.89f;
    return cal;
}

std::vector<std::int16_t> samples(int port, unsigned steps, double dbm, double rf)
{
    emu::RxSettings s;
    s.tone_dbm = dbm;
    s.tone_rf_frequency = rf;
    return emu::RxSource(s).tone_samples(port, steps);
}

std::vector<std::uint8_t> packed(const std::vector<std::int16_t>& x, std::size_t first, std::size_t n)
{
    std::vector<std::int16_t> piece(n);
    for (std::size_t i = 0; i < n; ++i)
        piece[i] = x[(first + i) % x.size()];
    std::vector<std::uint8_t> out(n / 2 * 3);
    emu::pack12(piece, out.data());
    return out;
}

// The page's spectrum of 1024 samples from `first`, in dB on its scale.
std::vector<float> pageSpectrum(const StreamCask::Spectrum& spectrum, const std::vector<std::int16_t>& x,
                                std::size_t first, const calibration& cal)
{
    std::vector<float> db, trace;
    spectrum.process(packed(x, first, StreamCask::Spectrum::kSamples), StreamCask::liveFilter(cal), db, trace);
    return db;
}

std::size_t binOf(double rf) { return static_cast<std::size_t>(std::lround((rf - fe::kBandStartHz) / kBinHz)); }

// Mean square in mW of a Volts download of one whole table period.
double voltsMeanSquareDbm(const std::vector<std::int16_t>& x, const calibration& cal)
{
    tessiv::testkit::TempDir dir("calibration-truth");
    const std::string path = (dir.path() / "v.f32").string();
    const std::size_t n = x.size();
    {
        StreamCask::FileWriterFIR sink(path, 4 * n, StreamCask::voltsFilter(cal));
        // The range and the 40 samples the filter reads past it.
        const auto bytes = packed(x, 0, n + 40);
        sink.write(bytes);
        sink.close();
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(raw.size(), 4 * n);
    std::vector<float> v(raw.size() / 4);
    std::memcpy(v.data(), raw.data(), raw.size());
    double sum = 0;
    for (float f : v)
        sum += static_cast<double>(f) * f;
    return 10 * std::log10(sum / static_cast<double>(v.size()));
}

struct Row {
    int port;
    unsigned steps;
    double rf;
};

// Five tones on bins of the spectrum across 2400-2480 MHz, three
// attenuations, both ports.
std::vector<Row> table()
{
    std::vector<Row> rows;
    for (int port : {0, 1})
        for (unsigned steps : {0u, 25u, 63u})
            for (int bin : {14, 38, 64, 90, 114})
                rows.push_back({port, steps, fe::kBandStartHz + bin * kBinHz});
    return rows;
}

std::string label(const Row& r)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s, %.1f dB, %.4f MHz", r.port ? "Tx/Rx" : "Monitor In", r.steps * 0.5,
                  r.rf / 1e6);
    return text;
}

// The tone's power for a row: 15 dB below the full scale of its attenuation
// (about 24 dBm + the attenuation), in whole dB, so that the ADC sees it
// at about -15 dBFS whatever the attenuation.
double toneDbm(const Row& r) { return std::round(24.0 + 0.5 * r.steps - 15.0); }

TEST(CalibrationTruth, ToneReadsItsConnectorPowerEverywhere)
{
    const StreamCask::Spectrum spectrum;
    std::printf("%-36s %9s %9s %9s %9s\n", "port, attenuation, tone", "input", "dBm", "page", "Volts");
    for (const Row& r : table()) {
        SCOPED_TRACE(label(r));
        const calibration cal = record_of(r.port, r.steps, true);
        const double p = toneDbm(r);
        const auto x = samples(r.port, r.steps, p, r.rf);
        double page = 0;
        for (std::size_t first : {0u, 40000u, 90000u})
            page += pageSpectrum(spectrum, x, first, cal)[binOf(r.rf)] / 3.0;
        const double dbm = page + kPageToDbm;
        const double volts = voltsMeanSquareDbm(x, cal);
        std::printf("%-36s %9.1f %9.3f %9.3f %9.3f\n", label(r).c_str(), p, dbm, page, volts);
        EXPECT_NEAR(dbm, p, 0.3);
        EXPECT_NEAR(page, p - 13.01, 0.3);
        EXPECT_NEAR(volts, p, 0.3);
    }
}

// Without a valid record the host works with pass-through taps and the
// default full scale (24.31 dBm on Monitor In whatever the attenuation,
// 18.11 dBm on Tx / Rx with a blank flash): a tone reads
//   P_default - adc_full_scale + response(port, attenuation, f)
// dB off its power: about +0.45 dB on Monitor In and -5.64 dB on Tx / Rx at
// 2440 MHz and 0 dB, minus the attenuation (defaults do not follow it), and
// the front end's unflattened ripple across the band.
TEST(CalibrationTruth, UncalibratedLevelsAreOffByTheDefaults)
{
    const StreamCask::Spectrum spectrum;
    for (const Row& r : table()) {
        SCOPED_TRACE(label(r));
        const calibration cal = record_of(r.port, r.steps, false);
        const double off = cal.full_scale_dbm - fe::kAdcFullScaleDbm + fe::response_db(r.port, r.steps, r.rf) +
                           20 * std::log10(0x1FFFF / 131072.0);
        const double p = toneDbm(r);
        const auto x = samples(r.port, r.steps, p, r.rf);
        const double dbm = pageSpectrum(spectrum, x, 0, cal)[binOf(r.rf)] + kPageToDbm;
        EXPECT_NEAR(dbm - p, off, 0.3);
        EXPECT_NEAR(voltsMeanSquareDbm(x, cal) - p, off, 0.3);
    }
    // The figures of the comment above.
    const double mon = 46.2f - 21.89f - fe::kAdcFullScaleDbm + fe::response_db(0, 0, 2440e6);
    const double txrx = 18.11 - fe::kAdcFullScaleDbm + fe::response_db(1, 0, 2440e6);
    EXPECT_NEAR(mon, 0.45, 0.01);
    EXPECT_NEAR(txrx, -5.64, 0.01);
}

// The noise floor after the correction: the median of each tenth of
// 2400-2480 MHz, averaged over 20 spectra, varies by no more than 2 dB.
TEST(CalibrationTruth, NoiseFloorIsFlatAcrossTheBand)
{
    const StreamCask::Spectrum spectrum;
    const std::size_t first = binOf(fe::kPassbandLowHz) + 1, last = binOf(fe::kPassbandHighHz); // [first, last)
    for (int port : {0, 1}) {
        for (bool valid : {true, false}) {
            const calibration cal = record_of(port, 0, valid);
            const auto x = samples(port, 0, -200, 2440e6);
            std::vector<double> tenth(10, 0.0);
            for (int s = 0; s < 20; ++s) {
                const auto db = pageSpectrum(spectrum, x, static_cast<std::size_t>(s) * 6151, cal);
                for (std::size_t t = 0; t < 10; ++t) {
                    const std::size_t a = first + (last - first) * t / 10, b = first + (last - first) * (t + 1) / 10;
                    std::vector<float> part(db.begin() + static_cast<long>(a), db.begin() + static_cast<long>(b));
                    std::nth_element(part.begin(), part.begin() + static_cast<long>(part.size() / 2), part.end());
                    tenth[t] += part[part.size() / 2] / 20.0;
                }
            }
            const auto [lo, hi] = std::minmax_element(tenth.begin(), tenth.end());
            std::printf("%s, %s: noise floor %.2f to %.2f dB on the page (%.2f dB)\n", port ? "Tx/Rx" : "Monitor In",
                        valid ? "calibrated" : "uncalibrated", *lo, *hi, *hi - *lo);
            if (valid) {
                EXPECT_LE(*hi - *lo, 2.0) << "port " << port;
            }
        }
    }
}

// The correction flattens the front end: max - min of the corrected
// response over 2400-2480 MHz, per port and attenuation, against the
// uncorrected one.
TEST(CalibrationTruth, CorrectionFlattensTheResponse)
{
    for (int port : {0, 1}) {
        for (unsigned steps : {0u, 25u, 63u}) {
            const emu::ReceiveCalibration cal = emu::receive_calibration(port, steps);
            double lo = 1e9, hi = -1e9, rlo = 1e9, rhi = -1e9;
            for (double f = fe::kPassbandLowHz; f <= fe::kPassbandHighHz; f += 0.1e6) {
                const double raw = fe::response_db(port, steps, f);
                const double corrected = raw + emu::correction_gain_db(cal.taps, f);
                lo = std::min(lo, corrected);
                hi = std::max(hi, corrected);
                rlo = std::min(rlo, raw);
                rhi = std::max(rhi, raw);
            }
            std::printf("%s, %.1f dB: corrected %.3f dB, uncorrected %.3f dB (max - min)\n",
                        port ? "Tx/Rx" : "Monitor In", steps * 0.5, hi - lo, rhi - rlo);
            EXPECT_LT(hi - lo, 0.2);
            EXPECT_GT(rhi - rlo, 5 * (hi - lo));
            // Within the 18 bits, with room for the host's integer filter.
            double sum = std::abs(cal.taps[0]);
            for (std::size_t k = 1; k < 20; ++k)
                sum += 2.0 * std::abs(cal.taps[k]);
            EXPECT_LT(sum / 131072.0, 3.5);
        }
    }
}

// A second tone reads as its own power beside the first, on either port.
TEST(CalibrationTruth, SecondToneReadsItsOwnPower)
{
    const StreamCask::Spectrum spectrum;
    for (int port : {0, 1}) {
        SCOPED_TRACE(port);
        emu::RxSettings s;
        s.tone_dbm = 5;
        s.tone_rf_frequency = fe::kBandStartHz + 30 * kBinHz;
        s.tone2_dbm = -25;
        s.tone2_rf_frequency = fe::kBandStartHz + 100 * kBinHz;
        const auto x = emu::RxSource(s).tone_samples(port, 4);
        const auto db = pageSpectrum(spectrum, x, 1000, record_of(port, 4, true));
        EXPECT_NEAR(db[30] + kPageToDbm, 5, 0.3);
        EXPECT_NEAR(db[100] + kPageToDbm, -25, 0.3);
    }
}

} // namespace
