#include "emulator/factory_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "emulator/front_end.hpp"

namespace emu {
namespace {

void put_u32(std::string& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_f32(std::string& out, std::size_t at, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    put_u32(out, at, bits);
}

// A signed tap as the 18-bit two's-complement field of its word.
std::uint32_t tap18(std::int32_t value)
{
    if (value > 131071)
        value = 131071;
    if (value < -131072)
        value = -131072;
    return static_cast<std::uint32_t>(value) & 0x3FFFF;
}

void receive_record(std::string& out, std::size_t at, int bank, int atten, double adc_full_scale_dbm)
{
    const ReceiveCalibration cal = receive_calibration(bank, static_cast<unsigned>(atten), adc_full_scale_dbm);
    for (std::size_t k = 0; k < cal.taps.size(); ++k)
        put_u32(out, at + 4 * k, tap18(cal.taps[k]));
    put_f32(out, at + 80, cal.stored_offset);
}

// Solves the n x n system a x = b in place (Gaussian elimination with
// partial pivoting); b becomes x.
void solve(std::vector<double>& a, std::vector<double>& b, std::size_t n)
{
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col]))
                pivot = r;
        if (pivot != col) {
            for (std::size_t c = 0; c < n; ++c)
                std::swap(a[col * n + c], a[pivot * n + c]);
            std::swap(b[col], b[pivot]);
        }
        for (std::size_t r = col + 1; r < n; ++r) {
            const double k = a[r * n + col] / a[col * n + col];
            for (std::size_t c = col; c < n; ++c)
                a[r * n + c] -= k * a[col * n + c];
            b[r] -= k * b[col];
        }
    }
    for (std::size_t col = n; col-- > 0;) {
        for (std::size_t c = col + 1; c < n; ++c)
            b[col] -= a[col * n + c] * b[c];
        b[col] /= a[col * n + col];
    }
}

void transmit_record(std::string& out, std::size_t at, int bank, int step)
{
    // A near-unity real main tap with small real and imaginary neighbours,
    // stored last tap first: word 0 is the main tap.
    for (int w = 0; w < 22; ++w) {
        int tap = w / 2;
        bool imaginary = w % 2 == 1;
        double value;
        if (!imaginary)
            value = tap == 0 ? 130800.0 - 8.0 * step : 900.0 * std::pow(-0.45, tap) * (1 + 0.002 * step);
        else
            value = 300.0 * std::pow(-0.5, tap) * (bank ? 1.0 : -1.0);
        put_u32(out, at + 4 * static_cast<std::size_t>(w), tap18(static_cast<std::int32_t>(std::lround(value))));
    }
    double ripple = 0.08 * std::sin(0.21 * step + bank);
    put_f32(out, at + 88, static_cast<float>(-0.5 * step + 0.3 + ripple));
}

} // namespace

double correction_gain_db(const std::array<std::int32_t, 20>& taps, double rf_hz)
{
    const double w = 2 * std::numbers::pi * (rf_hz - front_end::kBandStartHz) / front_end::kSampleRate;
    double c = taps[0];
    for (std::size_t k = 1; k < taps.size(); ++k)
        c += 2.0 * taps[k] * std::cos(static_cast<double>(k) * w);
    return 20.0 * std::log10(std::max(std::fabs(c) / 131072.0, 1e-30));
}

ReceiveCalibration receive_calibration(int bank, unsigned atten, double adc_full_scale_dbm)
{
    // Least squares over a grid of the first Nyquist zone: the filter
    // C(w) = c0 + 2 sum c_k cos(k w) should be K / h(w) in the band (h the
    // front end's amplitude gain, K its smallest value there, so that C stays
    // at or below 1 and the taps within their 18 bits); outside the band it
    // only follows the band edge's value, with a small weight.
    constexpr std::size_t kTaps = 20;
    constexpr int kGrid = 800;
    auto rf_at = [](int i) { return front_end::kBandStartHz + front_end::kBandWidthHz * (i + 0.5) / kGrid; };
    auto in_band = [](double rf) { return rf >= front_end::kPassbandLowHz && rf <= front_end::kPassbandHighHz; };
    auto gain = [&](double rf) { return std::pow(10.0, front_end::response_db(bank, atten, rf) / 20.0); };
    double k_min = 1e300;
    for (int i = 0; i < kGrid; ++i)
        if (in_band(rf_at(i)))
            k_min = std::min(k_min, gain(rf_at(i)));
    const double low_edge = k_min / gain(front_end::kPassbandLowHz);
    const double high_edge = k_min / gain(front_end::kPassbandHighHz);

    std::vector<double> a(kTaps * kTaps, 0.0), b(kTaps, 0.0);
    double basis[kTaps];
    for (int i = 0; i < kGrid; ++i) {
        const double rf = rf_at(i);
        const double w = std::numbers::pi * (i + 0.5) / kGrid;
        double target, weight;
        if (in_band(rf)) {
            target = k_min / gain(rf);
            weight = 1.0;
        } else {
            target = rf < front_end::kPassbandLowHz ? low_edge : high_edge;
            weight = 0.01;
        }
        basis[0] = 1.0;
        for (std::size_t k = 1; k < kTaps; ++k)
            basis[k] = 2.0 * std::cos(static_cast<double>(k) * w);
        for (std::size_t r = 0; r < kTaps; ++r) {
            b[r] += weight * basis[r] * target;
            for (std::size_t c = 0; c < kTaps; ++c)
                a[r * kTaps + c] += weight * basis[r] * basis[c];
        }
    }
    solve(a, b, kTaps);

    ReceiveCalibration cal;
    for (std::size_t k = 0; k < kTaps; ++k)
        cal.taps[k] = static_cast<std::int32_t>(std::clamp(std::lround(b[k] * 131072.0), -131072L, 131071L));

    // The corrected response as the quantised taps give it; P centres its
    // in-band error.
    double lo = 1e300, hi = -1e300;
    for (int i = 0; i < kGrid; ++i) {
        const double rf = rf_at(i);
        if (!in_band(rf))
            continue;
        const double r = correction_gain_db(cal.taps, rf) + front_end::response_db(bank, atten, rf);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    cal.full_scale_dbm = adc_full_scale_dbm - 0.5 * (lo + hi);
    // The device reads P back as stored - 21.89 (Monitor In) or stored + 40 -
    // 21.89 (Tx / Rx).
    cal.stored_offset = static_cast<float>(bank == 0 ? cal.full_scale_dbm + 21.89 : cal.full_scale_dbm - 40.0 + 21.89);
    return cal;
}

std::string calibration_partition(std::uint32_t serial, CalibrationKind kind, double adc_full_scale_dbm)
{
    std::string out(calibration::kSize, '\0');
    if (kind == CalibrationKind::Blank)
        return out;
    const char* version = kind == CalibrationKind::UnknownVersion ? "V9.99" : "V3.10";
    std::memcpy(out.data(), version, std::strlen(version));
    serial &= 0xFFFFFF;
    if (kind == CalibrationKind::ForeignSerial)
        serial ^= calibration::kForeignSerialXor;
    put_u32(out, calibration::kSerialAt, serial);
    for (int bank = 0; bank < 2; ++bank) {
        for (int a = 0; a < 64; ++a)
            receive_record(out, calibration::rx_record(bank, a), bank, a, adc_full_scale_dbm);
        for (int i = 0; i < 100; ++i)
            transmit_record(out, calibration::tx_record(bank, i), bank, i);
    }
    return out;
}

CalibrationKind calibration_kind(const std::string& knob)
{
    if (knob == "foreign_serial")
        return CalibrationKind::ForeignSerial;
    if (knob == "unknown_version")
        return CalibrationKind::UnknownVersion;
    if (knob == "blank")
        return CalibrationKind::Blank;
    return CalibrationKind::Valid;
}

} // namespace emu
