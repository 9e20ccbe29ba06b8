#include "emulator/rx_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>

#include "emulator/config.hpp"

namespace emu {

namespace {

constexpr std::size_t kToneTableSamples = 131072;
constexpr std::size_t kCounterTableSamples = 4096;
constexpr double kFullScale = 2047.0;

std::int16_t clip12(double v)
{
    long r = std::lround(v);
    return static_cast<std::int16_t>(std::clamp(r, -2048L, 2047L));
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
        if (!name.empty() && *name.begin() != "..")
            s.file = root / name;
    }
    s.sample_rate = config.real("sample_rate");
    s.tone_frequency = config.real("tone_frequency");
    s.tone_level_dbfs = config.real("tone_level_dbfs");
    s.noise_dbfs = config.real("noise_dbfs");
    return s;
}

void pack12(std::span<const std::int16_t> samples, std::uint8_t* out)
{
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
    if (steps != atten_) {
        atten_ = steps;
        stale_ = true;
    }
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
        double periods = std::round(settings_.tone_frequency / settings_.sample_rate * double(table_samples_));
        double amplitude = kFullScale * std::pow(10.0, (settings_.tone_level_dbfs - 0.5 * atten_) / 20.0);
        double sigma = kFullScale * std::pow(10.0, settings_.noise_dbfs / 20.0);
        std::mt19937 random(12345);
        std::normal_distribution<double> noise(0.0, sigma);
        for (std::size_t k = 0; k < table_samples_; ++k) {
            double phase = 2 * std::numbers::pi * periods * double(k) / double(table_samples_);
            samples.push_back(clip12(amplitude * std::sin(phase) + noise(random)));
        }
    } else if (settings_.kind == RxKind::File) {
        std::vector<std::uint8_t> bytes;
        if (std::FILE* in = settings_.file.empty() ? nullptr : std::fopen(settings_.file.c_str(), "rb")) {
            std::uint8_t chunk[65536];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
                bytes.insert(bytes.end(), chunk, chunk + n);
            std::fclose(in);
        }
        unpack12(bytes.data(), bytes.size(), samples);
        if (samples.empty())
            samples.assign(2, 0);
        double gain = std::pow(10.0, -0.5 * atten_ / 20.0);
        for (auto& v : samples)
            v = clip12(v * gain);
        table_samples_ = samples.size();
    } else {
        table_samples_ = 0;
        table_.clear();
        return;
    }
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
        double gain = std::pow(10.0, -0.5 * atten_ / 20.0);
        unsigned peak = 0;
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
        std::size_t at = static_cast<std::size_t>(next_ % table_samples_);
        std::size_t take = std::min(n - done, table_samples_ - at);
        std::memcpy(out + done * 3 / 2, table_.data() + at * 3 / 2, take * 3 / 2);
        done += take;
        next_ += take;
    }
    return table_peak_;
}

} // namespace emu
