#pragma once
// Shared pieces of the RF tests: the process's emulated instrument (for
// flash), a bench of SPI chips on an instrument of its own (for the drivers),
// and a register window that records every write.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/fpga_block.hpp"
#include "emulator/instrument.hpp"
#include "emulator/spi_bus.hpp"
#include "platform/registers.hpp"
#include "runtime/app.hpp"
#include "runtime/regs.hpp"

namespace rf_test {

// The state directory (TESSIV_ROOT) of this process's instrument.
const std::filesystem::path& root();
void write_file(const std::string& instrument_path, const std::string& contents);

// The FPGA block model as regs::registers.
class ModelRegisters : public platform::Registers {
public:
    explicit ModelRegisters(emu::RegisterModel& model) : model_(&model) {}
    std::uint32_t read(std::uint32_t offset) const override { return model_->read(offset); }
    void write(std::uint32_t offset, std::uint32_t value) override { model_->write(offset, value); }

private:
    emu::RegisterModel* model_;
};

// An emulated instrument of its own (knobs from `conf`) whose FPGA block is
// regs::registers until the bench goes away.
class ChipBench {
public:
    ChipBench();
    ~ChipBench();
    emu::FpgaBlock& make(const std::string& conf = {});
    emu::FpgaBlock& block() { return *block_; }
    std::vector<std::uint32_t> words(emu::SpiChipId chip) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<emu::Instrument> instrument_;
    emu::FpgaBlock* block_ = nullptr;
    std::unique_ptr<ModelRegisters> window_;
    platform::Registers* saved_ = regs::registers;
};

// Registers that keep their values and every write in order.
class RecordingRegisters : public platform::Registers {
public:
    std::uint32_t read(std::uint32_t offset) const override
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(offset);
        return it == values_.end() ? 0 : it->second;
    }
    void write(std::uint32_t offset, std::uint32_t value) override
    {
        std::lock_guard lock(mutex_);
        values_[offset] = value;
        writes_.emplace_back(offset, value);
    }
    std::vector<std::uint32_t> writes_to(std::uint32_t offset) const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> out;
        for (const auto& [o, v] : writes_)
            if (o == offset)
                out.push_back(v);
        return out;
    }
    void clear_log()
    {
        std::lock_guard lock(mutex_);
        writes_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint32_t> values_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_;
};

// Installs a RecordingRegisters as regs::registers for its lifetime.
class FakeBlock {
public:
    FakeBlock() : saved_(regs::registers) { regs::registers = &regs_; }
    ~FakeBlock() { regs::registers = saved_; }
    RecordingRegisters& regs() { return regs_; }

private:
    RecordingRegisters regs_;
    platform::Registers* saved_;
};

} // namespace rf_test
