#pragma once
// Small pieces the fuzz targets share: a scratch directory that lives as
// long as the fuzzing process, CRC-32 as the formats use it, and the abort
// of a broken invariant.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include <zlib.h>

namespace fuzz {

[[noreturn]] inline void broken(const char* what)
{
    std::fprintf(stderr, "fuzz: broken invariant: %s\n", what);
    std::abort();
}

// A fresh directory under $TMPDIR, removed when the process exits normally.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& stem)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::uint32_t crc32_of(std::span<const std::uint8_t> bytes)
{
    return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

} // namespace fuzz
