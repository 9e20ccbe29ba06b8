#pragma once
// The emulated instrument's receive front end: what happens to a signal
// between a receive connector and the ADC's counts.
//
// The ADC samples real values at 200 MS/s; the front end puts 2390-2490 MHz
// at its input, upright: baseband f Hz is RF 2390 MHz + f (the first Nyquist
// zone, increasing with RF). The band the instrument is made for is
// 2400-2480 MHz; the analogue filter rolls off outside it. A sample_rate
// knob other than 200 MS/s slows or speeds the emulated clock only: the
// signal keeps its place relative to the sample rate (RF = 2390 MHz +
// 200 MHz x f / sample_rate).
//
// Gain from a connector to the ADC input, in dB of power, at RF frequency f:
//   response(port, steps, f) = port_gain(port, f) + analogue(f) - attenuation(steps, f)
// with
//   port_gain   the path of each port (0 = Monitor In, 1 = Tx / Rx; the
//               calibration banks), a loss of about 20 dB that varies
//               gently (within +-0.8 dB) across the band;
//   analogue    the band filter: a 12th-order maximally flat band-pass,
//               -3 dB at 2394 and 2486 MHz, 0 dB at 2440 MHz;
//   attenuation the receive attenuator: six sections of 0.5, 1, 2, 4, 8 and
//               16 dB (ATTEN bits 0-5), each a little off its nominal value
//               and tilting by +-0.5 % across the band.
// The ADC's full scale is `adc_full_scale_dbm`: a sine of that power at the
// ADC input has a peak of 2048 counts (the converter clips at -2048..2047).
//
// Contract: pure functions, thread-safe.
namespace emu::front_end {

inline constexpr double kBandStartHz = 2390e6;   // baseband 0 Hz
inline constexpr double kBandWidthHz = 100e6;    // up to the Nyquist frequency
inline constexpr double kSampleRate = 200e6;     // the instrument's own
inline constexpr double kPassbandLowHz = 2400e6; // the band it is made for
inline constexpr double kPassbandHighHz = 2480e6;
inline constexpr double kAdcFullScaleDbm = 4.0; // the knob's default
inline constexpr double kFullScaleCounts = 2048.0;

// Nominal dB of each attenuator section, ATTEN bit 0 first.
inline constexpr double kSectionDb[6] = {0.5, 1, 2, 4, 8, 16};

double port_gain_db(int port, double rf_hz);
double analogue_db(double rf_hz);
double attenuation_db(unsigned steps, double rf_hz);
double response_db(int port, unsigned steps, double rf_hz);

// RF frequency of baseband frequency `baseband_hz` at `sample_rate`.
inline double rf_of_baseband(double baseband_hz, double sample_rate = kSampleRate)
{
    return kBandStartHz + baseband_hz * kSampleRate / sample_rate;
}

} // namespace emu::front_end
