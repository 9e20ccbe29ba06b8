#pragma once
// How the command writes sizes, rates, durations and sample formats.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask::cli {

// 123.4 kB, 1.5 GB: SI prefixes, 4 significant digits at most ("512 B").
std::string si(double value, std::string_view unit);
// A length of time: "250 ns", "12.5 us", "100.0 ms", "2.500 s", "3 min 20 s".
std::string duration(double seconds);
// A clock for time left: "0:07", "12:30", "1:02:03"; "--:--" when unknown.
std::string clock(double seconds);

// The short names of the formats on the instrument's disk: "12", "16",
// "c16" (what upload takes) and "rec12" for recordings.
std::string formatName(FILE_FORMAT format);
// What upload accepts: 12, 16, c16.
std::optional<FILE_FORMAT> uploadFormat(std::string_view name);
// Bytes per sample on the instrument (1.5 for 12-bit).
double storedBytesPerSample(FILE_FORMAT format);

// A recording's losses: "gap-free", or "2 gaps, 1000 samples (12.5 us)"
// (the time when the rate is known).
std::string gapSummary(const recording_gaps& gaps, std::uint32_t sample_rate);

} // namespace StreamCask::cli
