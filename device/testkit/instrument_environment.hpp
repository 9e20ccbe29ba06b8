#pragma once
// The emulated instrument that in-process unit tests run on: one temporary
// state directory per test process, brought up once before the first test.
// Header-only so that the platform it brings up is the one the test links.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <mqueue.h>

#include "emulator/instrument.hpp"
#include "platform/emulated/backend.hpp"
#include "platform/system.hpp"
#include "testkit/temp_dir.hpp"

namespace tessiv::testkit {

// Writes the instrument file `instrument_path` ("/dev/mtd8") under `root`,
// creating directories.
inline void write_instrument_file(const std::filesystem::path& root, const std::string& instrument_path,
                                  const std::string& contents)
{
    std::filesystem::path file = root / instrument_path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Every test on an emulated instrument ends with this: a register access the
// real hardware would make nothing of is a driver fault that passes by luck.
inline void expect_no_unexpected_register_accesses(emu::Instrument* instrument)
{
    if (instrument) {
        EXPECT_EQ(instrument->unexpected_register_accesses(), 0u)
            << "see \"emulator: unexpected register access\" on stderr";
    }
}

// Brings the platform up on state_dir() at 127.0.0.1 and removes the state
// directory and the error queue afterwards. The directory is asked for only
// when the tests run, so listing them leaves nothing behind.
class InstrumentEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        prepare();
        setenv("TESSIV_ROOT", state_dir().c_str(), 1);
        setenv("TESSIV_ADDRESS", "127.0.0.1", 1);
        platform::init();
    }
    void TearDown() override
    {
        expect_no_unexpected_register_accesses(platform::emulated::instrument());
        mq_unlink(platform::error_queue_name());
        std::error_code ignored;
        std::filesystem::remove_all(state_dir(), ignored);
    }

protected:
    virtual const std::filesystem::path& state_dir() const = 0;
    // Files the instrument must find when it comes up.
    virtual void prepare() {}
};

} // namespace tessiv::testkit
