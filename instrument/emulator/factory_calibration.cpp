#include "emulator/factory_calibration.hpp"

#include <cmath>
#include <cstring>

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
std::uint32_t tap18(long value)
{
    if (value > 131071)
        value = 131071;
    if (value < -131072)
        value = -131072;
    return static_cast<std::uint32_t>(value) & 0x3FFFF;
}

void receive_record(std::string& out, std::size_t at, int bank, int atten)
{
    // Half of a symmetric low-pass (windowed sinc) with a slight droop
    // correction that grows with the attenuation setting.
    const double cutoff = 0.42 + 0.0005 * atten + 0.01 * bank;
    for (int k = 0; k < 20; ++k) {
        double x = M_PI * cutoff * k;
        double sinc = k == 0 ? 1.0 : std::sin(x) / x;
        double window = 0.54 + 0.46 * std::cos(M_PI * k / 20.0);
        double value = 0.97 * 131071.0 * sinc * window;
        put_u32(out, at + 4 * static_cast<std::size_t>(k), tap18(std::lround(value)));
    }
    // The monitor input sits about 40 dB below the Tx/Rx port in the record.
    double base = bank == 0 ? 45.7 : 6.1;
    double ripple = 0.15 * std::sin(0.37 * atten + bank);
    put_f32(out, at + 80, static_cast<float>(base + 0.5 * atten + ripple));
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
        put_u32(out, at + 4 * static_cast<std::size_t>(w), tap18(std::lround(value)));
    }
    double ripple = 0.08 * std::sin(0.21 * step + bank);
    put_f32(out, at + 88, static_cast<float>(-0.5 * step + 0.3 + ripple));
}

} // namespace

std::string calibration_partition(std::uint32_t serial, CalibrationKind kind)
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
            receive_record(out, calibration::rx_record(bank, a), bank, a);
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
