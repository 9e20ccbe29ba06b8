#pragma once
// An instrument on a fresh state directory, with optional knobs.
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "emulator/instrument.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;
using tessiv::testkit::write_text;

class InstrumentTest : public testing::Test {
protected:
    // A test that touches registers the hardware does not have says so with
    // clear_unexpected_register_accesses().
    void TearDown() override
    {
        if (instrument_) {
            EXPECT_EQ(instrument_->unexpected_register_accesses(), 0u) << "unexpected register accesses";
        }
    }

    // Writes emulator.conf and (re)creates the instrument.
    emu::Instrument& make(std::string_view conf = {})
    {
        instrument_.reset();
        if (!conf.empty())
            write_text(dir_ / "emulator.conf", conf);
        instrument_ = std::make_unique<emu::Instrument>(dir_.path());
        return *instrument_;
    }
    emu::Instrument& instrument()
    {
        if (!instrument_)
            make();
        return *instrument_;
    }
    emu::RegisterModel& window(std::uint64_t address)
    {
        std::uint32_t inside = 0;
        emu::RegisterModel* model = instrument().map_window(emu::kMemNode, address, 4, &inside);
        EXPECT_NE(model, nullptr);
        EXPECT_EQ(inside, 0u);
        return *model;
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::unique_ptr<emu::Instrument> instrument_;
};
