// The emulated instrument behind the flash reads of these tests: one
// temporary state directory per test process.
#include "rf_test.hpp"

#include <cstdlib>
#include <fstream>

#include <mqueue.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace rf_test {
namespace {

std::filesystem::path make_dir(const char* stem)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TESSIV_ROOT", root().c_str(), 1);
        setenv("TESSIV_ADDRESS", "127.0.0.1", 1);
        platform::init();
    }
    void TearDown() override
    {
        mq_unlink(platform::error_queue_name());
        std::error_code ignored;
        std::filesystem::remove_all(root(), ignored);
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

const std::filesystem::path& root()
{
    static const std::filesystem::path path = make_dir("tessiv-rf");
    return path;
}

void write_file(const std::string& instrument_path, const std::string& contents)
{
    std::filesystem::path file = root() / instrument_path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

ChipBench::ChipBench() : dir_(make_dir("tessiv-rf-chips")) {}

ChipBench::~ChipBench()
{
    regs::registers = saved_;
    IntErr = false;
    instrument_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

emu::FpgaBlock& ChipBench::make(const std::string& conf)
{
    regs::registers = saved_;
    window_.reset();
    instrument_.reset();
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
