#pragma once
// The tests' and benchmarks' temporary directories: a fresh one per use
// under $TMPDIR, named after the suite that made it (so a leftover one shows
// who made it), removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <stdlib.h>

// A suite's default name for its directories.
#ifndef TESSIV_TEMP_DIR_PREFIX
#define TESSIV_TEMP_DIR_PREFIX "tessiv-test"
#endif

namespace tessiv::testkit {

// A fresh directory `<stem>-XXXXXX` under the temporary directory. A test
// cannot go on without one: aborts when none can be made.
inline std::filesystem::path make_temp_dir(std::string_view stem = TESSIV_TEMP_DIR_PREFIX)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// A temporary directory for the life of the object.
class TempDir {
public:
    explicit TempDir(std::string_view stem = TESSIV_TEMP_DIR_PREFIX) : path_(make_temp_dir(stem)) {}
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view p) const
    {
        return path_ / std::filesystem::path(p).relative_path();
    }

private:
    std::filesystem::path path_;
};

// Writes `text` to `file`, creating its directories.
inline void write_text(const std::filesystem::path& file, std::string_view text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace tessiv::testkit
