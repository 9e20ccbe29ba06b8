/*
 * Turns the receive settings into packed 12-bit samples. The tone, counter and file sources become
 * a table that produce() copies out in a loop, whereas loopback packs the transmit path's samples
 * on each call and has no table. set_attenuation() and set_port() only mark the table stale, and
 * the next produce() rebuilds it before writing. The read position next_ survives a rebuild, so a
 * new setting continues at the same point of the repeating signal.
 */
#include "emulator/rx_source.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>

#include "emulator/config.hpp"
#include "emulator/front_end.hpp"

namespace emu {

namespace {

// Must stay a power of two, because fft() works on a buffer of this length.
constexpr std::size_t kToneTableSamples = 131072;
// One full counter period, so the repeating table has no step at its seam.
constexpr std::size_t kCounterTableSamples = 4096;
constexpr double kFullScale = 2047.0;

std::int16_t clip12(double v)
{
    // Rounds before limiting: 2047.6 becomes 2048 and is then held at 2047.
    long r = std::lround(v);
    return static_cast<std::int16_t>(std::clamp(r, -2048L, 2047L));
}

std::optional<double> optional_real(const Config& config, std::string_view key)
{
    // Empty text means the knob is not set, which keeps it distinct from a value of 0.
    if (config.text(key).empty())
        return std::nullopt;
    return config.real(key);
}

using Complex = std::complex<double>;

// In-place radix-2 FFT of a power-of-two length; `inverse` uses e^{+j}
// (unnormalised both ways).
void fft(std::vector<Complex>& x, bool inverse)
{
    const std::size_t n = x.size();
    // Bit-reversal reordering: j counts upwards with its bits mirrored, so for n = 8 index 1 (001)
    // swaps with 4 (100). The test i < j swaps each pair once; without it the second visit would
    // undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    // Each pass joins pairs of transforms of len / 2 into one of len, with w stepping through the
    // roots of unity.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = (inverse ? 2 : -2) * std::numbers::pi / static_cast<double>(len);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            Complex w(1, 0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex u = x[i + k];
                const Complex v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// The table bin of RF frequency `rf` after sampling (folded into 0..n/2).
std::size_t bin_of(double rf, std::size_t n)
{
    const double u = (rf - front_end::kBandStartHz) / front_end::kSampleRate;
    // The remainder keeps the sign of a frequency below the band start, hence the correction after
    // it. With n = 131072, u = -0.25 gives -32768, then 98304, which folds to bin 32768.
    long k = std::lround(u * static_cast<double>(n)) % static_cast<long>(n);
    if (k < 0)
        k += static_cast<long>(n);
    auto bin = static_cast<std::size_t>(k);
    return bin > n / 2 ? n - bin : bin;
}

} // namespace

RxSettings RxSettings::from(const Config& config, const std::filesystem::path& root)
{
    RxSettings s;
    s.kind = config.is("rx_source", "counter")    ? RxKind::Counter
             : config.is("rx_source", "loopback") ? RxKind::Loopback
             : config.is("rx_source", "file")     ? RxKind::File
                                                  : RxKind::Tone;
    if (s.kind == RxKind::File) {
        // Inside the state directory, as the instrument paths are.
        std::filesystem::path name = std::filesystem::path(config.text("rx_file")).relative_path().lexically_normal();
        // Normalising moves any remaining ".." to the front ("a/../../b" becomes "../b"), so
        // testing the first element is enough. A rejected name leaves the file empty, which plays
        // as silence.
        if (!name.empty() && *name.begin() != "..")
            s.file = root / name;
    }
    s.sample_rate = config.real("sample_rate");
    s.adc_full_scale_dbm = config.real("adc_full_scale_dbm");
    s.tone_dbm = config.real("tone_dbm");
    s.tone_rf_frequency = config.real("tone_rf_frequency");
    s.tone2_dbm = optional_real(config, "tone2_dbm");
    s.tone2_rf_frequency = config.real("tone2_rf_frequency");
    s.noise_dbm_per_hz = config.real("noise_dbm_per_hz");
    s.tone_frequency = optional_real(config, "tone_frequency");
    s.tone_level_dbfs = optional_real(config, "tone_level_dbfs");
    s.noise_dbfs = optional_real(config, "noise_dbfs");
    return s;
}

void pack12(std::span<const std::int16_t> samples, std::uint8_t* out)
{
    // The mask drops the sign extension, so -1 and 1 pack as FF 1F 00. An odd last sample is not
    // written.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        std::uint32_t v = (std::uint32_t(samples[i]) & 0xFFF) | (std::uint32_t(samples[i + 1]) & 0xFFF) << 12;
        out[0] = static_cast<std::uint8_t>(v);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v >> 16);
        out += 3;
    }
}

void unpack12(const std::uint8_t* in, std::size_t bytes, std::vector<std::int16_t>& out)
{
    // Appends to out without clearing it and ignores one or two trailing bytes. FF 0F 80 gives
    // 0xFFF and 0x800, that is -1 and -2048.
    for (std::size_t i = 0; i + 3 <= bytes; i += 3) {
        std::uint32_t v = in[i] | in[i + 1] << 8 | std::uint32_t(in[i + 2]) << 16;
        for (std::uint32_t s : {v & 0xFFF, v >> 12}) {
            std::int16_t x = static_cast<std::int16_t>(s);
            out.push_back(x >= 2048 ? static_cast<std::int16_t>(x - 4096) : x);
        }
    }
}

RxSource::RxSource(const RxSettings& settings) : settings_(settings) {}

void RxSource::set_attenuation(unsigned steps)
{
    steps &= 0x3F;
    // SampleRings sets this on every tick, so only a real change may cost a rebuild.
    if (steps != atten_) {
        atten_ = steps;
        stale_ = true;
    }
}

void RxSource::set_port(int port)
{
    port = port ? 1 : 0;
    if (port != port_) {
        port_ = port;
        stale_ = true;
    }
}

std::vector<std::int16_t> RxSource::tone_samples(int port, unsigned steps) const
{
    const std::size_t n = kToneTableSamples;
    const RxSettings& s = settings_;
    // Counts^2 of mean square per milliwatt at the ADC input: a sine of the
    // full-scale power peaks at 2048 counts.
    const double counts2_per_mw =
        front_end::kFullScaleCounts * front_end::kFullScaleCounts / 2 / std::pow(10.0, s.adc_full_scale_dbm / 10);
    std::vector<Complex> x(n);

    auto add_tone = [&](double rf, double peak_counts, double phase) {
        const std::size_t k = bin_of(rf, n);
        if (k == 0 || k == n / 2)
            return; // a sine on DC or the Nyquist frequency samples as zeros
        // peak x sin(2 pi k i / n + phase)
        const Complex v = std::polar(peak_counts * static_cast<double>(n) / 2, phase - std::numbers::pi / 2);
        // The conjugate in the mirror bin makes the inverse transform real, so its real part is
        // the whole signal.
        x[k] += v;
        x[n - k] += std::conj(v);
    };
    const double rf1 =
        s.tone_frequency ? front_end::rf_of_baseband(*s.tone_frequency, s.sample_rate) : s.tone_rf_frequency;
    // A level given in dBFS passes through the attenuator only, not the port's response. With 0 dB
    // of attenuation, -6 dBFS peaks at about 1026 counts.
    if (s.tone_level_dbfs)
        add_tone(rf1, 2047.0 * std::pow(10.0, (*s.tone_level_dbfs - front_end::attenuation_db(steps, rf1)) / 20), 0);
    else
        add_tone(
            rf1,
            front_end::kFullScaleCounts *
                std::pow(10.0, (s.tone_dbm + front_end::response_db(port, steps, rf1) - s.adc_full_scale_dbm) / 20),
            0);
    if (s.tone2_dbm)
        add_tone(s.tone2_rf_frequency,
                 front_end::kFullScaleCounts *
                     std::pow(10.0, (*s.tone2_dbm + front_end::response_db(port, steps, s.tone2_rf_frequency) -
                                     s.adc_full_scale_dbm) /
                                        20),
                 1.0);

    // The noise floor, bin by bin: its own zone and the two next to it fold
    // onto each bin.
    std::mt19937 random(12345);
    // The real and imaginary parts each have variance 1/2, so the complex value has mean square 1.
    // The fixed seed above makes equal settings give equal samples.
    std::normal_distribution<double> normal(0.0, std::sqrt(0.5));
    const double bin_hz = front_end::kSampleRate / static_cast<double>(n);
    // At 200 MS/s a bin is about 1526 Hz wide, so -130 dBm/Hz puts about -98 dBm in each.
    const double noise_mw = std::pow(10.0, s.noise_dbm_per_hz / 10) * bin_hz;
    for (std::size_t k = 1; k < n / 2; ++k) {
        // For f = start + d, the images lie at start - d and start + 2 x width - d. Their gains
        // add as powers because the noise in the three zones is independent.
        const double f = front_end::kBandStartHz + static_cast<double>(k) * bin_hz;
        const double below = 2 * front_end::kBandStartHz - f;
        const double above = 2 * (front_end::kBandStartHz + front_end::kBandWidthHz) - f;
        double gain = 0;
        for (double rf : {f, below, above})
            gain += std::pow(10.0, front_end::response_db(port, steps, rf) / 10);
        const double mean_square = noise_mw * gain * counts2_per_mw; // of this bin and its mirror
        const Complex v =
            Complex(normal(random), normal(random)) * (static_cast<double>(n) * std::sqrt(mean_square / 2));
        x[k] += v;
        x[n - k] += std::conj(v);
    }
    fft(x, true);

    // At -60 dBFS sigma is about 2 counts. The distribution needs a positive deviation, so 1.0
    // stands in when converter noise is off and is never drawn from.
    const double sigma = s.noise_dbfs ? kFullScale * std::pow(10.0, *s.noise_dbfs / 20.0) : 0.0;
    std::normal_distribution<double> converter(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = clip12(x[i].real() / static_cast<double>(n) + (sigma > 0 ? converter(random) : 0.0));
    return samples;
}

void RxSource::build_table()
{
    stale_ = false;
    std::vector<std::int16_t> samples;
    if (settings_.kind == RxKind::Counter) {
        table_samples_ = kCounterTableSamples;
        for (std::size_t k = 0; k < table_samples_; ++k)
            samples.push_back(counter_sample(k));
    } else if (settings_.kind == RxKind::Tone) {
        table_samples_ = kToneTableSamples;
        samples = tone_samples(port_, atten_);
    } else if (settings_.kind == RxKind::File) {
        std::vector<std::uint8_t> bytes;
        if (std::FILE* in = settings_.file.empty() ? nullptr : std::fopen(settings_.file.c_str(), "rb")) {
            std::uint8_t chunk[65536];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
                bytes.insert(bytes.end(), chunk, chunk + n);
            std::fclose(in);
        }
        unpack12(bytes.data(), bytes.size(), samples);
        // Two zeros make one whole packed group and keep table_samples_ above zero, as produce()
        // divides by it.
        if (samples.empty())
            samples.assign(2, 0);
        // Uses the attenuation at a fixed 2440 MHz; the selected port has no influence on a file's
        // samples.
        double gain = std::pow(10.0, -front_end::attenuation_db(atten_, 2440e6) / 20.0);
        for (auto& v : samples)
            v = clip12(v * gain);
        table_samples_ = samples.size();
    } else {
        // produce() returns from its loopback branch before it would take a remainder by this
        // zero.
        table_samples_ = 0;
        table_.clear();
        return;
    }
    // Found once per table, so that produce() need not scan what it copies. A sample of -2048
    // counts as 2048, which SampleRings::read limits to 2047.
    table_peak_ = 0;
    for (auto s : samples)
        table_peak_ = std::max<unsigned>(table_peak_, static_cast<unsigned>(std::abs(int(s))));
    table_.assign(table_samples_ * 3 / 2, 0);
    pack12(samples, table_.data());
}

unsigned RxSource::produce(std::uint8_t* out, std::size_t n, std::span<const std::int16_t> loop_in)
{
    if (stale_)
        build_table();
    if (settings_.kind == RxKind::Loopback) {
        scratch_.assign(n, 0);
        double gain = std::pow(10.0, -front_end::attenuation_db(atten_, 2440e6) / 20.0);
        unsigned peak = 0;
        // Where loop_in is shorter than n, the zeros assigned above remain as silence.
        for (std::size_t i = 0; i < n && i < loop_in.size(); ++i) {
            scratch_[i] = atten_ ? clip12(loop_in[i] * gain) : loop_in[i];
            peak = std::max<unsigned>(peak, static_cast<unsigned>(std::abs(int(scratch_[i]))));
        }
        pack12(scratch_, out);
        next_ += n;
        return peak;
    }
    std::size_t done = 0;
    while (done < n) {
        // Even sample counts keep at on a three-byte group boundary. In a table of 4096 with next_
        // at 4000, a request for 200 copies 96 samples (144 bytes), then 104 (156 bytes) from the
        // start.
        std::size_t at = static_cast<std::size_t>(next_ % table_samples_);
        std::size_t take = std::min(n - done, table_samples_ - at);
        std::memcpy(out + done * 3 / 2, table_.data() + at * 3 / 2, take * 3 / 2);
        done += take;
        next_ += take;
    }
    return table_peak_;
}

} // namespace emu
