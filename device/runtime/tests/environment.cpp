/*
 * Prepares the instrument state directory that the unit tests of one process share. A global test
 * environment is registered during static initialisation, and its prepare() fills two flash
 * partition files through write_file(), which places instrument paths under root(). The directory
 * is created by the first call of root(), whoever makes it.
 */
#include "environment.hpp"

#include <string>

#include "testkit/instrument_environment.hpp"

namespace runtime_test {
namespace {

class Environment : public tessiv::testkit::InstrumentEnvironment {
protected:
    const std::filesystem::path& state_dir() const override { return root(); }
    void prepare() override
    {
        // Test partitions first: the instrument only adds what is missing.
        std::string boot(65536, '\0');
        // The i / 256 term sets the 256-byte blocks apart: byte 0 is 0 but byte 256 is 1.
        // flash_test.cpp computes the same formula, so both must change together.
        for (std::size_t i = 0; i < boot.size(); ++i)
            boot[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
        write_file("/dev/mtd8", boot);
        write_file("/dev/mtd7", std::string(128, 'x'));
    }
};

// GoogleTest takes ownership of the object and deletes it, so it must not be freed here.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

const std::filesystem::path& root()
{
    static const std::filesystem::path path = tessiv::testkit::make_temp_dir("tessiv-runtime");
    return path;
}

void write_file(const std::string& instrument_path, const std::string& contents)
{
    tessiv::testkit::write_instrument_file(root(), instrument_path, contents);
}

} // namespace runtime_test
