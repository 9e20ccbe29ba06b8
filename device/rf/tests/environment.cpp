// The emulated instrument behind the flash reads of these tests: one
// temporary state directory per test process.
#include "rf_test.hpp"

#include <cstdlib>
#include <fstream>

#include "testkit/instrument_environment.hpp"

namespace rf_test {
namespace {

using tessiv::testkit::make_temp_dir;

// Shares root() with write_file, so files a test writes land in the state directory this
// environment names.
class Environment : public tessiv::testkit::InstrumentEnvironment {
protected:
    const std::filesystem::path& state_dir() const override { return root(); }
};

// Registration happens during static initialisation, before the tests run; GoogleTest takes
// ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

const std::filesystem::path& root()
{
    static const std::filesystem::path path = make_temp_dir("tessiv-rf");
    return path;
}

void write_file(const std::string& instrument_path, const std::string& contents)
{
    tessiv::testkit::write_instrument_file(root(), instrument_path, contents);
}

ChipBench::ChipBench() : dir_(make_temp_dir("tessiv-rf-chips")) {}

ChipBench::~ChipBench()
{
    if (instrument_) {
        EXPECT_EQ(instrument_->unexpected_register_accesses(), 0u) << "unexpected register accesses";
    }
    // The global goes back to its earlier value before instrument_ is destroyed, because window_
    // forwards to that instrument's block.
    regs::registers = saved_;
    // IntErr is process-wide, so a test that raised an internal error would otherwise pass that
    // state on to the next one.
    IntErr = false;
    instrument_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

emu::FpgaBlock& ChipBench::make(const std::string& conf)
{
    // A repeated call takes the old bench down from the outside in: global pointer, window, then
    // instrument.
    regs::registers = saved_;
    window_.reset();
    instrument_.reset();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // Instrument is constructed.
    std::ofstream(dir_ / "emulator.conf") << conf;
    instrument_ = std::make_unique<emu::Instrument>(dir_);
    block_ = instrument_->model<emu::FpgaBlock>(emu::kMemNode, emu::kFpgaBlockAddress);
    if (!block_)
        std::abort();
    window_ = std::make_unique<ModelRegisters>(*block_);
    regs::registers = window_.get();
    return *block_;
}

std::vector<std::uint32_t> ChipBench::words(emu::SpiChipId chip) const
{
    std::vector<std::uint32_t> out;
    for (const auto& w : block_->spi().words(chip))
        out.push_back(w.word);
    return out;
}

} // namespace rf_test
