#pragma once
// The Volts output of a download written straight from its definition, for
// the tests that check the plug-in's and the end-to-end downloads against
// it: q from the calibration record, then per sample the symmetric 39-tap
// sum in 32-bit arithmetic, rounded to a multiple of 2^18 and scaled by
// 2^e. `x` starts at the range's first sample and holds at least n + 38
// samples (zeros past the file's end). `Calibration` has the record's
// `words` (20 coefficients in bits 0-17) and `full_scale_dbm`.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hosttest {

template <typename Calibration>
std::vector<float> volts_reference(const Calibration& cal, const std::vector<std::int32_t>& x, std::size_t n)
{
    const float r = static_cast<float>(std::sqrt(2.0) * std::pow(10.0, cal.full_scale_dbm / 20.0) * std::pow(2.0, -11));
    const int e = static_cast<int>(std::ceil(std::log2(r)));
    const float s = static_cast<float>(r / std::ldexp(1.0f, e));
    std::int32_t q[20];
    for (int k = 0; k < 20; ++k) {
        const std::int32_t twice = static_cast<std::int32_t>(cal.words[static_cast<std::size_t>(k)] << 14) >> 13;
        q[k] = static_cast<std::int32_t>(std::lround(static_cast<float>(twice) * s));
    }
    std::vector<float> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::uint32_t acc = static_cast<std::uint32_t>(q[0]) * static_cast<std::uint32_t>(x[j + 19]);
        for (int k = 1; k < 20; ++k)
            acc += static_cast<std::uint32_t>(q[k]) * static_cast<std::uint32_t>(x[j + 19 + k] + x[j + 19 - k]);
        const std::int32_t rounded = static_cast<std::int32_t>(acc + 0x20000) >> 18;
        out[j] = std::ldexp(static_cast<float>(rounded), e);
    }
    return out;
}

} // namespace hosttest
