#include "units.hpp"

#include <cmath>

#include <fmt/format.h>

namespace StreamCask::cli {

std::string si(double value, std::string_view unit)
{
    static constexpr const char* kPrefix[] = {"", "k", "M", "G", "T", "P"};
    std::size_t p = 0;
    double v = value;
    while (std::fabs(v) >= 999.95 && p + 1 < std::size(kPrefix)) {
        v /= 1000;
        ++p;
    }
    if (p == 0 && v == std::floor(v)) return fmt::format("{:.0f} {}", v, unit);
    return fmt::format("{:.1f} {}{}", v, kPrefix[p], unit);
}

std::string duration(double s)
{
    if (!std::isfinite(s)) return "-";
    if (s < 0) return "-" + duration(-s);
    if (s == 0) return "0 s";
    if (s < 1e-6) return fmt::format("{:.0f} ns", s * 1e9);
    if (s < 1e-3) return fmt::format("{:.1f} us", s * 1e6);
    if (s < 1) return fmt::format("{:.1f} ms", s * 1e3);
    if (s < 60) return fmt::format("{:.3f} s", s);
    const auto whole = static_cast<std::uint64_t>(std::llround(s));
    if (whole < 3600) return fmt::format("{} min {} s", whole / 60, whole % 60);
    return fmt::format("{} h {} min", whole / 3600, whole / 60 % 60);
}

std::string clock(double s)
{
    if (!std::isfinite(s) || s < 0 || s > 360000) return "--:--";
    const auto t = static_cast<std::uint64_t>(std::ceil(s));
    if (t < 3600) return fmt::format("{}:{:02}", t / 60, t % 60);
    return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
}

std::string formatName(FILE_FORMAT format)
{
    switch (format) {
    case StreamCaskInterfaceEnums::REAL_12: return "12";
    case StreamCaskInterfaceEnums::REAL_16: return "16";
    case StreamCaskInterfaceEnums::REAL_12_RAW: return "rec12";
    case StreamCaskInterfaceEnums::CPLX_16: return "c16";
    }
    return fmt::format("?{}", static_cast<int>(format));
}

std::optional<FILE_FORMAT> uploadFormat(std::string_view name)
{
    if (name == "12") return StreamCaskInterfaceEnums::REAL_12;
    if (name == "16") return StreamCaskInterfaceEnums::REAL_16;
    if (name == "c16") return StreamCaskInterfaceEnums::CPLX_16;
    return std::nullopt;
}

double storedBytesPerSample(FILE_FORMAT format)
{
    switch (format) {
    case StreamCaskInterfaceEnums::REAL_12:
    case StreamCaskInterfaceEnums::REAL_12_RAW: return 1.5;
    case StreamCaskInterfaceEnums::REAL_16: return 2;
    case StreamCaskInterfaceEnums::CPLX_16: return 4;
    }
    return 0;
}

std::string gapSummary(const recording_gaps& gaps, std::uint32_t sample_rate)
{
    if (gaps.total == 0) return "gap-free";
    const std::size_t n = gaps.gaps.size();
    std::string text = fmt::format("{} gap{}, {} samples", n, n == 1 ? "" : "s", gaps.total);
    if (sample_rate != 0) text += fmt::format(" ({})", duration(static_cast<double>(gaps.total) / sample_rate));
    return text;
}

} // namespace StreamCask::cli
