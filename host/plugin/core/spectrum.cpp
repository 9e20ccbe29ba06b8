/*
 * Turns packed 12-bit samples into a sample trace and a power spectrum in dB. The constructor
 * prepares the window, its scale and the FFT plan once; process() then unpacks, applies the
 * correction filter built by liveFilter(), and averages windowed, overlapping transforms. It only
 * reads that prepared state and works in local buffers, while making or destroying a plan takes
 * the planner mutex.
 */
#include "spectrum.hpp"

#include <fftw3.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "plot_data.hpp"

namespace StreamCask {

namespace {

// FFTW's planner (single and double precision share it) is not thread-safe;
// executing a plan on new arrays is.
std::mutex& plannerMutex()
{
    static std::mutex m;
    return m;
}

// Chebyshev polynomial of degree `degree`. In double precision: acosh near 1
// loses too many bits in single precision, which lifts the side lobes of the
// 256-point window from -100 dB to about -93 dB.
double chebyshev(int degree, double x)
{
    const auto d = static_cast<double>(degree);
    // acos covers only -1 to 1 and acosh only 1 upwards, hence three cases. Below -1 an odd degree
    // turns negative: degree 3 at -2 gives -26.
    if (std::fabs(x) <= 1) return std::cos(d * std::acos(x));
    if (x > 1) return std::cosh(d * std::acosh(x));
    return std::cosh(d * std::acosh(-x)) * (degree % 2 ? -1.0 : 1.0);
}

} // namespace

LiveFilter liveFilter(const calibration& cal)
{
    LiveFilter h{};
    const double gain = std::pow(10.0, cal.full_scale_dbm / 20.0) * std::sqrt(0.1) * std::ldexp(1.0, -11);
    for (std::size_t k = 0; k < h.size(); ++k) {
        // Dividing by 2^31 turns the stored integer into a fraction: 1073741824 becomes 0.5.
        const double c = static_cast<double>(cal.coefficient(k)) / 2147483648.0;
        h[k] = static_cast<float>(c * gain);
    }
    return h;
}

std::array<double, 39> rxFirTaps(const calibration& cal)
{
    const LiveFilter h = liveFilter(cal);
    std::array<double, 39> taps{};
    taps[19] = h[0];
    // Mirrors the half filter round the centre: h[1] goes to taps 18 and 20, h[19] to taps 0 and
    // 38.
    for (std::size_t k = 1; k < 20; ++k) taps[19 - k] = taps[19 + k] = h[k];
    return taps;
}

std::vector<float> dolphChebyshevWindow(int n, double sidelobeDb)
{
    // Built once, in double precision throughout, so that only the final
    // rounding to floats separates its side lobes from the design.
    const double beta = std::cosh(std::acosh(std::pow(10.0, sidelobeDb / 20.0)) / (n - 1));
    // By the choice of beta this equals 10^(sidelobeDb / 20), 100000 for 100 dB; dividing by it
    // makes the peak at i = 0 equal 1. The length n must be at least 2.
    const double tBeta = chebyshev(n - 1, beta);
    fftw_complex* p = fftw_alloc_complex(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double phase = std::numbers::pi * i / n;
        const double v = chebyshev(n - 1, beta * std::cos(phase)) / tBeta;
        if (n % 2 == 0) {
            // An even length puts the window's centre between two samples.
            p[i][0] = v * std::cos(phase);
            p[i][1] = v * std::sin(phase);
        } else {
            p[i][0] = v;
            p[i][1] = 0;
        }
    }
    {
        std::lock_guard lock(plannerMutex());
        // Planning after p is filled works because FFTW_ESTIMATE leaves the arrays untouched.
        fftw_plan plan = fftw_plan_dft_1d(n, p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
    }
    std::vector<float> w(static_cast<std::size_t>(n));
    // Rotates the peak from index 0 to the middle and scales it to 1. For n = 256, index 0 lands
    // at 128 and its twin 255 at 127.
    for (int i = 0; i < n; ++i) w[static_cast<std::size_t>((n / 2 + i) % n)] = static_cast<float>(p[i][0] / p[0][0]);
    fftw_free(p);
    return w;
}

Spectrum::Spectrum() : window_(dolphChebyshevWindow(kN, 100))
{
    double sum = 0;
    for (float v : window_) sum += v;
    // A sine of amplitude A centred on a bin has power A² x sum² / 4 there, so this factor yields
    // A² / 2, its mean square.
    scale_ = static_cast<float>(2.0 / (sum * sum));
    alignas(64) float in[kN] = {};
    alignas(64) fftwf_complex out[kN / 2 + 1];
    std::lock_guard lock(plannerMutex());
    // The plan outlives these arrays. It is later run on others, which must be equally aligned and
    // also separate for input and output.
    plan_ = fftwf_plan_dft_r2c_1d(kN, in, out, FFTW_ESTIMATE);
}

Spectrum::~Spectrum()
{
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void Spectrum::process(std::span<const std::uint8_t> packed, const LiveFilter& h, std::vector<float>& spectrumDb,
                       std::vector<float>& trace) const
{
    trace.resize(kSamples);
    spectrumDb.assign(kBins, 0.0f);
    const std::size_t groups = std::min<std::size_t>(packed.size(), kPackedBytes) / 3;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* b = packed.data() + 3 * g;
        // The first sample is the low 12 bits, the second the high 12; shifting left, then right
        // as signed extends the sign. Bytes 01 F0 FF give FFF001, so 1 and -1.
        const std::uint32_t v = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16;
        trace[2 * g] = static_cast<float>(static_cast<std::int32_t>(v << 20) >> 20);
        trace[2 * g + 1] = static_cast<float>(static_cast<std::int32_t>(v << 8) >> 20);
    }
    // Short input is padded with zeros, so the filter never reads stale values from a reused
    // vector.
    for (std::size_t i = 2 * groups; i < trace.size(); ++i) trace[i] = 0;

    // Symmetric 39-tap correction filter.
    float c[kCorrected];
    // Starting 19 samples in keeps s[i - 19] inside the trace; kCorrected must be at most kSamples
    // - 38 for the other end.
    const float* s = trace.data() + 19;
    for (int i = 0; i < kCorrected; ++i) c[i] = h[0] * s[i];
    for (int k = 1; k < 20; ++k)
        for (int i = 0; i < kCorrected; ++i) c[i] += h[static_cast<std::size_t>(k)] * (s[i + k] + s[i - k]);

    // Averaged periodogram, 50 % overlap.
    alignas(64) float in[kN];
    alignas(64) fftwf_complex out[kN / 2 + 1];
    // Divides the sum below, so kCorrected must hold at least one segment of kN.
    int segments = 0;
    for (int b = 0; b + kN <= kCorrected; b += kN / 2, ++segments) {
        for (int i = 0; i < kN; ++i) in[i] = c[b + i] * window_[static_cast<std::size_t>(i)];
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in, out);
        // For real input these two bins have no imaginary part; the power of bin kN/2 is folded
        // into entry 0.
        spectrumDb[0] += out[0][0] * out[0][0] + out[kN / 2][0] * out[kN / 2][0];
        for (int k = 1; k < kBins; ++k)
            spectrumDb[static_cast<std::size_t>(k)] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    const float factor = scale_ / static_cast<float>(segments);
    // Keeps log10 away from zero: silent input gives about -379 dB instead of minus infinity.
    const float floor = std::ldexp(1.0f, -126);
    for (float& v : spectrumDb) v = 10.0f * std::log10(v * factor + floor);
}

void Spectrum::process(std::span<const std::uint8_t> packed, const LiveFilter& h, PlotData& spectrum,
                       PlotData& samples) const
{
    std::vector<float> db, trace;
    process(packed, h, db, trace);
    // Each setY locks and signals separately, so a reader can briefly see the new spectrum beside
    // the previous trace.
    spectrum.setY(std::move(db));
    samples.setY(std::move(trace));
}

std::vector<float> Spectrum::spectrumAxis()
{
    std::vector<float> x(kBins);
    // Summed in double, since floats of this size are 256 apart and adding up in them would build
    // up error.
    for (int i = 0; i < kBins; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(2.39e9 + i * 2e8 / kN);
    return x;
}

std::vector<float> Spectrum::samplesAxis()
{
    std::vector<float> x(kSamples);
    for (int i = 0; i < kSamples; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i);
    return x;
}

} // namespace StreamCask
