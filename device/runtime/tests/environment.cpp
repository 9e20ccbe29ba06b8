#include "environment.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <mqueue.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace runtime_test {
namespace {

std::filesystem::path make_root()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tessiv-runtime-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Test partitions first: the instrument only adds what is missing.
        std::string boot(65536, '\0');
        for (std::size_t i = 0; i < boot.size(); ++i)
            boot[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
        write_file("/dev/mtd8", boot);
        write_file("/dev/mtd7", std::string(128, 'x'));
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
    static const std::filesystem::path path = make_root();
    return path;
}

void write_file(const std::string& instrument_path, const std::string& contents)
{
    std::filesystem::path file = root() / instrument_path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

} // namespace runtime_test
