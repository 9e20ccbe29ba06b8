#pragma once
// The live plots' sample processing: a samples message (1024 packed 12-bit
// ADC samples) becomes the ADC trace and a power spectrum of the corrected
// samples (39-tap symmetric float FIR, then an averaged periodogram of six
// 256-point segments with 50 % overlap under a Dolph-Chebyshev window).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask {

class PlotData;

// The live correction filter, half of a symmetric 39-tap filter (h[0] the
// centre tap): h[k] = float(c_k x 10^(P/20) x sqrt(0.1) x 2^-11), c_k the
// 18-bit coefficient divided by 2^17.
using LiveFilter = std::array<float, 20>;
LiveFilter liveFilter(const calibration& cal);
// The same filter as 39 taps (element 19 the centre), widened to double.
std::array<double, 39> rxFirTaps(const calibration& cal);

// Dolph-Chebyshev window of length n with `sidelobeDb` side-lobe attenuation,
// built by frequency sampling (Chebyshev polynomial and inverse FFT in double
// precision), normalised to 1 at its centre.
std::vector<float> dolphChebyshevWindow(int n, double sidelobeDb);

class Spectrum {
public:
    static constexpr int kN = 256;            // FFT length
    static constexpr int kBins = kN / 2;      // bins shown
    static constexpr int kSamples = 1024;     // ADC samples per message
    static constexpr int kPackedBytes = 1536; // their packed size
    static constexpr int kTaps = 39;
    static constexpr int kCorrected = kSamples - kTaps + 1; // 985

    // Builds the window, the scale 2 / (sum w)^2 and the FFT plan. Plans are
    // made under a process-wide lock (FFT planning is not thread-safe).
    Spectrum();
    ~Spectrum();
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;

    const std::vector<float>& window() const { return window_; }
    float scale() const { return scale_; }

    // One message's payload (exactly 1536 bytes) into the 128 spectrum values
    // in dB (10 log10(v + 2^-126)) and the 1024 ADC values. Safe to call from
    // several threads at once.
    void process(std::span<const std::uint8_t> packed, const LiveFilter& h, std::vector<float>& spectrumDb,
                 std::vector<float>& trace) const;
    // The same, then sets the spectrum item's y and then the samples item's y.
    void process(std::span<const std::uint8_t> packed, const LiveFilter& h, PlotData& spectrum,
                 PlotData& samples) const;

    // Initial x axes: the receive band 2390-2490 MHz at 781.25 kHz spacing
    // (128 values, Hz) and the sample indices 0...1023.
    static std::vector<float> spectrumAxis();
    static std::vector<float> samplesAxis();

private:
    std::vector<float> window_;
    float scale_ = 0;
    void* plan_ = nullptr; // fftwf_plan (kept out of this header)
};

} // namespace StreamCask
