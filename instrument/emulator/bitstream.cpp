#include "emulator/bitstream.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

namespace emu {
namespace {

std::string_view trim(std::string_view s)
{
    const char* space = " \t\r";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Exactly `count` decimal fields separated by `separator`, each in [0, max].
bool fields(std::string_view text, char separator, int count, const int* max, int* out)
{
    for (int i = 0; i < count; ++i) {
        auto end = i + 1 < count ? text.find(separator) : text.size();
        if (end == std::string_view::npos || end == 0)
            return false;
        std::string_view part = text.substr(0, end);
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
        if (ec != std::errc() || ptr != part.data() + part.size() || out[i] < 0 || out[i] > max[i])
            return false;
        text.remove_prefix(i + 1 < count ? end + 1 : end);
    }
    return text.empty();
}

} // namespace

std::uint32_t BitstreamInfo::version_word() const
{
    return std::uint32_t{version[0]} << 24 | std::uint32_t{version[1]} << 16 | std::uint32_t{version[2]} << 8 |
           version[3];
}

std::uint32_t BitstreamInfo::date_word() const
{
    return static_cast<std::uint32_t>(year) | static_cast<std::uint32_t>(month) << 16 |
           static_cast<std::uint32_t>(day) << 24;
}

std::uint32_t BitstreamInfo::time_word() const
{
    return static_cast<std::uint32_t>(hour) << 16 | static_cast<std::uint32_t>(minute) << 8 |
           static_cast<std::uint32_t>(second);
}

std::string make_bitstream(const BitstreamInfo& info)
{
    return fmt::format("{}\nversion = {}.{}.{}.{}\ndate = {:04}-{:02}-{:02}\ntime = {:02}:{:02}:{:02}\n",
                       kBitstreamMagic, info.version[0], info.version[1], info.version[2], info.version[3], info.year,
                       info.month, info.day, info.hour, info.minute, info.second);
}

bool write_bitstream(const std::filesystem::path& file, const BitstreamInfo& info)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << make_bitstream(info);
    out.close();
    return static_cast<bool>(out);
}

std::optional<BitstreamInfo> parse_bitstream(std::string_view image)
{
    BitstreamInfo info;
    bool first = true, have_version = false, have_date = false, have_time = false;
    while (!image.empty()) {
        auto newline = image.find('\n');
        std::string_view line = trim(image.substr(0, newline));
        image = newline == std::string_view::npos ? std::string_view{} : image.substr(newline + 1);
        if (first) {
            if (line != kBitstreamMagic)
                return std::nullopt;
            first = false;
            continue;
        }
        if (line.empty() || line.front() == '#')
            continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        int v[4];
        if (key == "version" && !have_version) {
            static constexpr int max[4] = {255, 255, 255, 255};
            if (!fields(value, '.', 4, max, v))
                return std::nullopt;
            for (int i = 0; i < 4; ++i)
                info.version[i] = static_cast<std::uint8_t>(v[i]);
            have_version = true;
        } else if (key == "date" && !have_date) {
            static constexpr int max[3] = {65535, 12, 31};
            if (value.size() != 10 || !fields(value, '-', 3, max, v) || v[1] < 1 || v[2] < 1)
                return std::nullopt;
            info.year = v[0], info.month = v[1], info.day = v[2];
            have_date = true;
        } else if (key == "time" && !have_time) {
            static constexpr int max[3] = {23, 59, 59};
            if (value.size() != 8 || !fields(value, ':', 3, max, v))
                return std::nullopt;
            info.hour = v[0], info.minute = v[1], info.second = v[2];
            have_time = true;
        } else {
            return std::nullopt;
        }
    }
    if (first || !have_version || !have_date || !have_time)
        return std::nullopt;
    return info;
}

} // namespace emu
