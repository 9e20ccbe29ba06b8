#pragma once
// The emulated FPGA "bitstream": a small text image of our design.
//
//   TESSIV30-EMULATED-BITSTREAM 1
//   version = 1.4.0.0
//   date = 2024-01-15
//   time = 10:30:00
//
// Blank lines and '#' comments are allowed; every other line must be one of
// the three keys, each exactly once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace emu {

struct BitstreamInfo {
    std::uint8_t version[4] = {1, 4, 0, 0}; // most significant first
    int year = 2024, month = 1, day = 15;
    int hour = 10, minute = 30, second = 0;

    // The register words of the FPGA block (VERSION, DATE, TIME).
    std::uint32_t version_word() const;
    std::uint32_t date_word() const;
    std::uint32_t time_word() const;
    bool operator==(const BitstreamInfo&) const = default;
};

inline constexpr std::string_view kBitstreamMagic = "TESSIV30-EMULATED-BITSTREAM 1";

std::string make_bitstream(const BitstreamInfo& info);

// Writes the image to `file` (replacing it). Returns false on I/O failure.
bool write_bitstream(const std::filesystem::path& file, const BitstreamInfo& info);

// The design in an image, or nothing when it is not a valid image.
std::optional<BitstreamInfo> parse_bitstream(std::string_view image);

} // namespace emu
