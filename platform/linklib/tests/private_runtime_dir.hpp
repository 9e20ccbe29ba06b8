#pragma once
// A run-time directory (XDG_RUNTIME_DIR, where emulated instruments put their
// USB ports) of the test process's own: the ports of instruments that other
// tests or the user run on this PC are never found, and this process's never
// found by them. Register it once per test binary:
//   ::testing::AddGlobalTestEnvironment(new tessiv::PrivateRuntimeDir);
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessiv {

class PrivateRuntimeDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/tessiv-runtime-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        dir_ = pattern;
        ::chmod(pattern, 0700);
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string dir_;
};

} // namespace tessiv
