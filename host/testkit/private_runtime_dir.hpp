#pragma once
// A run-time directory (XDG_RUNTIME_DIR, where emulated instruments put their
// USB ports) of the test process's own: the ports of instruments that other
// tests or the user run on this PC are never found, and this process's never
// found by them. A test binary gets one by linking
// tessiv_private_runtime_dir (private_runtime_dir.cpp registers it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/temp_dir.hpp"

namespace tessiv {

class PrivateRuntimeDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = tessiv::testkit::make_temp_dir("tessiv-runtime");
        ::chmod(dir_.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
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
