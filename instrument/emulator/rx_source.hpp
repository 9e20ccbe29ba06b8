#pragma once
// What the emulated ADC delivers into the receive ring.
//
// Ring format (as the FPGA writes it and the recordings store it): packed
// 12-bit two's-complement samples, two in three bytes. For bytes b0 b1 b2,
// v = b0 | b1 << 8 | b2 << 16; the first sample is bits 0-11 of v, the
// second bits 12-23.
//
// Sources (knob rx_source):
//   tone     the signal at the receive connectors (the same at both ports)
//            through the front end of the selected port (front_end.hpp):
//            a tone of tone_dbm at tone_rf_frequency, optionally a second
//            tone, and a white noise floor of noise_dbm_per_hz, shaped by
//            the port's gain, the analogue band filter and the receive
//            attenuator (ATTEN bits 0-5, CONTROL's Tx / Rx bit for the
//            port), converted with the ADC's full scale adc_full_scale_dbm;
//            noise from the neighbouring Nyquist zones folds in as the
//            filter lets it. Converter noise (noise_dbfs, a standard
//            deviation relative to 2047, not attenuated) may be added. The
//            samples are a table of 131072 that repeats, made by an inverse
//            FFT: the tones sit on its bins (200 MHz / 131072, about 1.5 kHz
//            at 200 MS/s) and the noise repeats with it. The older knobs
//            still work: tone_frequency gives the baseband frequency at
//            sample_rate instead of the RF one, and tone_level_dbfs the
//            tone's peak at the ADC before the attenuator (relative to 2047
//            counts, whatever the port and frequency) instead of its power.
//   counter  sample k (counted from the source's start) is k mod 4096 as a
//            12-bit value, so a recording can be checked sample by sample
//            for gaps. Not attenuated.
//   loopback what the transmit path plays (16-bit formats shifted down to 12
//            bits), attenuated; zeros while nothing plays.
//   file     the samples of knob rx_file (a file in the state directory in
//            the ring format above), repeated, attenuated. A missing or
//            too short file gives silence.
//
// Contract: not thread-safe; SampleRings serialises its use.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace emu {

class Config;

enum class RxKind { Tone, Counter, Loopback, File };

struct RxSettings {
    RxKind kind = RxKind::Tone;
    double sample_rate = 200e6;
    double adc_full_scale_dbm = 4;
    double tone_dbm = 10;
    double tone_rf_frequency = 2420e6;
    std::optional<double> tone2_dbm;
    double tone2_rf_frequency = 2460e6;
    double noise_dbm_per_hz = -130;
    std::optional<double> tone_frequency;  // baseband, overrides tone_rf_frequency
    std::optional<double> tone_level_dbfs; // at the ADC, overrides tone_dbm
    std::optional<double> noise_dbfs;      // converter noise
    std::filesystem::path file;            // File only

    // `root` is the state directory that rx_file is taken in.
    static RxSettings from(const Config& config, const std::filesystem::path& root = {});
};

// Packs `samples` (an even number, each in -2048..2047) into `out`.
void pack12(std::span<const std::int16_t> samples, std::uint8_t* out);
// Unpacks 2 * (bytes / 3) samples.
void unpack12(const std::uint8_t* in, std::size_t bytes, std::vector<std::int16_t>& out);
// The value of 12-bit counter sample k.
inline std::int16_t counter_sample(std::uint64_t k)
{
    std::int16_t v = static_cast<std::int16_t>(k & 0xFFF);
    return v >= 2048 ? static_cast<std::int16_t>(v - 4096) : v;
}

class RxSource {
public:
    explicit RxSource(const RxSettings& settings);

    const RxSettings& settings() const { return settings_; }

    // Receive attenuation, 0.5 dB steps (bits 0-5 of ATTEN).
    void set_attenuation(unsigned steps);
    // Receive port: 0 Monitor In, 1 Tx / Rx.
    void set_port(int port);

    // Writes the next `n` samples (even) as `3n/2` bytes to `out`, which may
    // be split at a ring end: the caller passes the pieces in order through
    // repeated calls. `loop_in` carries the n samples that the transmit
    // path played meanwhile (loopback only; empty = silence). Returns the
    // largest magnitude among the samples written.
    unsigned produce(std::uint8_t* out, std::size_t n, std::span<const std::int16_t> loop_in);

    // The tone source's samples for `port` and `steps` (one table period,
    // before packing).
    std::vector<std::int16_t> tone_samples(int port, unsigned steps) const;

private:
    void build_table();

    RxSettings settings_;
    unsigned atten_ = 0;
    int port_ = 0;
    bool stale_ = true;
    std::vector<std::uint8_t> table_; // packed samples, repeats
    std::size_t table_samples_ = 0;
    unsigned table_peak_ = 0;
    std::uint64_t next_ = 0; // samples produced so far
    std::vector<std::int16_t> scratch_;
};

} // namespace emu
