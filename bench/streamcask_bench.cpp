// The plug-in core's hot paths.
//
// BM_VoltsConversion: 16 Mi stored 12-bit samples, in data messages of 64 KiB,
// through the Volts sink (unpack, 39-tap integer filter, float output) into
// /dev/null. Reported:
//   Msamples_per_s        our rate
//   numpy_Msamples_per_s  np.convolve(x, taps, "valid") on the same samples
//                         as float32 with the same 39 taps (only the
//                         convolution timed, best of 3), measured in this run
//   vs_numpy              our rate / numpy's (goal >= 3)
// BM_SamplesMessage: one live samples message (unpack 1024 samples, 39-tap
// float FIR, six 256-point periodograms, 128 logarithms). Reported:
//   us_per_message        time per message
//   vs_period             the 200 ms message period / that time
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "plugin/core/file_writer.hpp"
#include "plugin/core/spectrum.hpp"
#include "testkit/temp_dir.hpp"

namespace {

constexpr std::size_t kSamples = std::size_t{1} << 24;
// A multiple of 3, so each message starts on a pair boundary: 65532 bytes are 21844 packed pairs,
// or 43688 samples. The round 65536 would leave one byte over and split a pair between messages.
constexpr std::size_t kMessageBytes = 65536 - 4;

StreamCask::calibration record()
{
    // A low-pass correction with negative taps, the size of a real record's.
    const std::int32_t taps[20] = {90000, 52000, -3000, -21000, -6000, 9000, 5500, -3500, -3700, 800,
                                   2000,  300,   -900,  -400,   300,   250,  -80,  -120,  20,    40};
    StreamCask::calibration c;
    // Each tap is kept as 18-bit two's complement, so the sign survives the mask: -3000 becomes
    // 0x3F448. A tap must lie within -131072 to 131071.
    for (std::size_t k = 0; k < 20; ++k)
        c.words[k] = static_cast<std::uint32_t>(taps[k]) & 0x3FFFF;
    c.full_scale_dbm = 24.31f;
    return c;
}

// Built once and shared by packed() and numpyRate(), so both sides filter the same samples; the
// fixed seed repeats them on each run with the same library.
const std::vector<int>& samples()
{
    static const std::vector<int> x = [] {
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0, 300);
        // A 39-tap filter without padding loses 38 samples, so 40 extra ones leave at least
        // kSamples outputs. The total must stay even, because packed() takes samples in pairs.
        std::vector<int> v(kSamples + 40);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] =
                std::clamp(static_cast<int>(std::lround(1200 * std::sin(0.01 * static_cast<double>(i)) + noise(rng))),
                           -2048, 2047);
        return v;
    }();
    return x;
}

// Packs two 12-bit samples into three bytes, low byte first, with the earlier sample in the low
// bits. For example, 1 and -2 give 0xFFE001, stored as 01 E0 FF.
std::vector<std::uint8_t> packed()
{
    const auto& x = samples();
    std::vector<std::uint8_t> b;
    b.reserve(x.size() * 3 / 2);
    for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
        const std::uint32_t v =
            (static_cast<std::uint32_t>(x[i]) & 0xFFF) | (static_cast<std::uint32_t>(x[i + 1]) & 0xFFF) << 12;
        b.insert(b.end(),
                 {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)});
    }
    return b;
}

// Samples per second of numpy's float32 convolution, or 0 when numpy is
// not there.
double numpyRate()
{
    // Static, because the library may call the benchmark function several times while it settles
    // the iteration count; numpy then runs only once.
    static const double rate =
        [] {
            const tessiv::testkit::TempDir temp("streamcask-bench");
            const std::filesystem::path& dir = temp.path();
            const auto& x = samples();
            {
                // The inner scope frees this copy of about 64 MiB before Python starts. The stream
                // temporaries close at the end of their statements, so the files are complete when
                // the script reads them.
                std::vector<float> f(x.begin(), x.end());
                std::ofstream(dir / "x.f32", std::ios::binary)
                    .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size() * 4));
                const StreamCask::VoltsFilter v = StreamCask::voltsFilter(record());
                std::vector<float> taps(39);
                // Unfolds the 20 stored values into 39 symmetric taps: k = 0 is the centre at
                // index 19, k = 19 fills both ends, 0 and 38. Being symmetric, they are unaffected
                // by the reversal in np.convolve.
                for (int k = 0; k < 20; ++k) {
                    // The integer q stands for q * 2^(e - 18); with e = 0, a q of 131072 is 0.5.
                    const float t = static_cast<float>(std::ldexp(v.q[static_cast<std::size_t>(k)], v.e - 18));
                    taps[static_cast<std::size_t>(19 + k)] = taps[static_cast<std::size_t>(19 - k)] = t;
                }
                std::ofstream(dir / "taps.f32", std::ios::binary)
                    .write(reinterpret_cast<const char*>(taps.data()), static_cast<std::streamsize>(taps.size() * 4));
            }
            std::ofstream(dir / "conv.py")
                << "import sys, time, numpy as np\n"
                   "d = sys.argv[1]\n"
                   "x = np.fromfile(d + '/x.f32', dtype=np.float32)\n"
                   "h = np.fromfile(d + '/taps.f32', dtype=np.float32)\n"
                   "best = 1e9\n"
                   "for _ in range(3):\n"
                   "    t = time.perf_counter(); y = np.convolve(x, h, 'valid'); t = time.perf_counter() - t\n"
                   "    assert y.dtype == np.float32\n"
                   "    best = min(best, t)\n"
                   "print(len(y) / best)\n";
            double r = 0;
            // The system's interpreter, where Debian's numpy lives.
            for (const char* python : {"/usr/bin/python3", "python3"}) {
                const std::string command =
                    std::string(python) + " " + (dir / "conv.py").string() + " " + dir.string() + " 2>/dev/null";
                if (FILE* p = ::popen(command.c_str(), "r")) {
                    char line[128] = {};
                    // A missing interpreter or numpy, or a failed assert, prints nothing to
                    // stdout, so r stays 0 and the next interpreter is tried.
                    if (std::fgets(line, sizeof line, p))
                        r = std::atof(line);
                    ::pclose(p);
                }
                if (r > 0)
                    break;
            }
            return r;
        }();
    return rate;
}

void BM_VoltsConversion(benchmark::State& state)
{
    const std::vector<std::uint8_t> input = packed();
    const StreamCask::VoltsFilter filter = StreamCask::voltsFilter(record());
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Opening the sink and finishing it are both inside the timed span. The expected size is
        // four bytes, one float, per output sample.
        StreamCask::FileWriterFIR sink("/dev/null", 4 * kSamples, filter);
        for (std::size_t at = 0; at < input.size(); at += kMessageBytes)
            sink.write(std::span(input).subspan(at, std::min(kMessageBytes, input.size() - at)));
        if (!sink.finish())
            state.SkipWithError("incomplete");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double rate = static_cast<double>(state.iterations() * kSamples) / seconds;
    // Called after the timing loop, so the Python run does not count in our time.
    const double numpy = numpyRate();
    state.counters["Msamples_per_s"] = rate / 1e6;
    state.counters["numpy_Msamples_per_s"] = numpy / 1e6;
    state.counters["vs_numpy"] = numpy > 0 ? rate / numpy : 0;
}
BENCHMARK(BM_VoltsConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SamplesMessage(benchmark::State& state)
{
    const std::vector<std::uint8_t> all = packed();
    // 1024 samples at 12 bits are 1536 bytes. The span only points into all, which must outlive
    // it.
    const std::span<const std::uint8_t> message(all.data(), 1536);
    StreamCask::Spectrum spectrum;
    const StreamCask::LiveFilter h = StreamCask::liveFilter(record());
    // Declared outside the loop so that their storage can be reused from one message to the next.
    std::vector<float> db, trace;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        spectrum.process(message, h, db, trace);
        // Keeps the compiler from dropping work whose result is otherwise unread.
        benchmark::DoNotOptimize(db.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double perMessage = seconds / static_cast<double>(state.iterations());
    state.counters["us_per_message"] = perMessage * 1e6;
    // At 50 us per message this gives 4000.
    state.counters["vs_period"] = 0.2 / perMessage;
}
BENCHMARK(BM_SamplesMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
