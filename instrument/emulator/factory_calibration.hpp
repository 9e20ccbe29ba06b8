#pragma once
// The factory calibration record in flash partition 3 (dev/mtd3) of a new
// emulated instrument: 216320 bytes, little-endian.
//
//   0       16 bytes  version text, NUL-terminated ("V3.10")
//   16      u32       serial number of the unit
//   656 + 512a        receive record, bank 0 (monitor input), attenuation a = 0..63
//   33424 + 512a      receive record, bank 1 (Tx/Rx port)
//   114320 + 512i     transmit record, bank 1, step i = 0..99
//   165520 + 512i     transmit record, bank 0
//
// Receive record (84 bytes): 20 i32 words, the unique taps of a symmetric
// 39-tap correction filter (centre tap first) as 18-bit two's complement in
// bits 0-17, then the f32 level offset in dB. Transmit record (92 bytes): 22
// u32 words (even: real taps, odd: imaginary taps, last tap first; 18 bits
// each) and the f32 level offset in dB. Everything else is zero.
//
// The receive records are what a factory calibration of the emulated front
// end (front_end.hpp) finds: per port and attenuation, taps that flatten its
// response over 2400-2480 MHz (a least-squares design of the symmetric
// filter, rounded to 18 bits) and the level offset that makes the host's
// conversion give the power at the connector: P = RxCalOffset is the
// connector power of a tone that fills the ADC's full scale (2048 counts)
// after the correction. The transmit records are plausible, not modelled:
// a near-unity main tap, offsets that follow the 0.5 dB steps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/front_end.hpp"

namespace emu {

enum class CalibrationKind {
    Valid,          // V3.10 for this serial number
    ForeignSerial,  // V3.10 for another unit
    UnknownVersion, // this serial, version "V9.99"
    Blank,          // all zeros
};

namespace calibration {
inline constexpr std::size_t kSize = 216320;
inline constexpr std::size_t kSerialAt = 16;
inline constexpr std::size_t kRxBank0At = 656;
inline constexpr std::size_t kRxBank1At = 33424;
inline constexpr std::size_t kTxBank1At = 114320;
inline constexpr std::size_t kTxBank0At = 165520;
inline constexpr std::size_t kStride = 512;
inline constexpr std::uint32_t kForeignSerialXor = 0x5A5A5A;

// Offset of a receive record (bank 0 or 1, attenuation 0..63) and of a
// transmit record (bank 0 or 1, step 0..99).
inline constexpr std::size_t rx_record(int bank, int atten)
{
    return (bank ? kRxBank1At : kRxBank0At) + kStride * static_cast<std::size_t>(atten);
}
inline constexpr std::size_t tx_record(int bank, int step)
{
    return (bank ? kTxBank1At : kTxBank0At) + kStride * static_cast<std::size_t>(step);
}
} // namespace calibration

// The whole partition for an instrument with this 24-bit serial number,
// calibrated for an ADC of this full scale.
std::string calibration_partition(std::uint32_t serial, CalibrationKind kind,
                                  double adc_full_scale_dbm = front_end::kAdcFullScaleDbm);

// One receive record of the factory calibration.
struct ReceiveCalibration {
    std::array<std::int32_t, 20> taps{}; // signed 18-bit, centre tap first; 131072 = gain 1
    double full_scale_dbm = 0;           // P, the connector power of a full-scale tone
    float stored_offset = 0;             // as the record holds it (P + 21.89, or P - 18.11 for Tx / Rx)
};
ReceiveCalibration receive_calibration(int bank, unsigned atten,
                                       double adc_full_scale_dbm = front_end::kAdcFullScaleDbm);

// The gain in dB of the correction filter `taps` (as above) at RF frequency
// `rf_hz` (2390 MHz + baseband).
double correction_gain_db(const std::array<std::int32_t, 20>& taps, double rf_hz);

// The knob value ("valid", "foreign_serial", ...) as a kind; Valid for
// anything else.
CalibrationKind calibration_kind(const std::string& knob);

} // namespace emu
