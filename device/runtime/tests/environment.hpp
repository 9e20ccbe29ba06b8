#pragma once
// The emulated instrument the unit tests run on: one temporary state
// directory per test process, brought up once before the first test.
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/registers.hpp"

namespace runtime_test {

// The state directory (TESSIV_ROOT) of this process's instrument.
const std::filesystem::path& root();

// Writes an instrument file under the root (creating directories).
void write_file(const std::string& instrument_path, const std::string& contents);

// A register window backed by a plain map: reads return what was written
// (0 before that).
class MapRegisters : public platform::Registers {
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
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint32_t> values_;
};

} // namespace runtime_test
