#pragma once
// An empty file for a recording, as the controller creates it: the 12-bit
// samples packed two in three bytes, the size a whole number of 3-block
// groups, so that the receive ring's 3-block stretches fill it exactly.
#include <cstdint>

#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask::recording {

inline constexpr std::uint32_t kSampleRate = 200000000;
inline constexpr std::uint64_t kFrequency = 2440000000ull;

// 3 x ceil(bytes / (3 x block_size)) blocks for bytes = samples x 1.5
// (0 for a block size of 0).
std::uint64_t blocksFor(std::uint64_t samples, std::uint32_t blockSize);
// nsamples 0 (the device fills it in when the recording starts), 2.44 GHz,
// 200 MS/s, REAL_12_RAW, atten 0, monitor_in 0.
metadata emptyMetadata();

} // namespace StreamCask::recording
