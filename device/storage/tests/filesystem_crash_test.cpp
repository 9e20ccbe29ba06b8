// The crash runner (crash_runner.hpp) on the in-memory disk: power cut at
// every write command of every script, whole and torn.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crash_runner.hpp"
#include "fs_fake_disk.hpp"
#include "fs_helpers.hpp"

namespace {

class memory_disk : public crash::disk {
public:
    ~memory_disk() override { fs_fake::drop_pool(); }

    void prepare(const crash::script& s) override
    {
        if (prepared_ != &s) {
            // The script's setup once; every cut starts from its image.
            fs_fake::reset(s.block_size, crash::total_blocks(s));
            fs_fake::make_pool(64u << 20);
            fs_fake::set_max_transfer(s.max_transfer);
            testing::internal::CaptureStdout();
            EXPECT_NE(init_filesystem(fs_fake::device()), 0);
            s.setup();
            testing::internal::GetCapturedStdout();
            base_ = fs_fake::snapshot();
            prepared_ = &s;
        }
        fs_fake::power_on();
        fs_fake::restore(base_);
        testing::internal::CaptureStdout();
        EXPECT_NE(init_filesystem(fs_fake::device()), 0);
        testing::internal::GetCapturedStdout();
        first_command_ = fs_fake::write_commands();
    }
    block_device& device() override { return fs_fake::device(); }
    std::uint64_t write_commands() override { return fs_fake::write_commands() - first_command_; }
    void cut_power_after(std::uint64_t k, std::optional<std::uint64_t> torn_blocks) override
    {
        fs_fake::cut_power_after(k, torn_blocks);
    }
    bool powered() override { return fs_fake::powered(); }
    int power_on_and_mount(std::string* log) override
    {
        fs_fake::power_on();
        testing::internal::CaptureStdout();
        int mounted = init_filesystem(fs_fake::device());
        *log = testing::internal::GetCapturedStdout();
        return mounted;
    }

private:
    const crash::script* prepared_ = nullptr;
    fs_fake::image base_;
    std::uint64_t first_command_ = 0;
};

class Crash : public testing::TestWithParam<std::size_t> {};

TEST_P(Crash, EveryWriteCommand)
{
    const crash::script& s = crash::scripts()[GetParam()];
    memory_disk disk;
    const crash::run_result r = crash::run(disk, s, crash::every_command, crash::tears::each_point);
    RecordProperty("crash_points", static_cast<int>(r.points));
    std::printf("%s: %llu crash points (%llu write commands x %zu tear modes)\n", s.name,
                static_cast<unsigned long long>(r.points), static_cast<unsigned long long>(r.commands),
                crash::kTears.size());
}

INSTANTIATE_TEST_SUITE_P(Scripts, Crash, testing::Range<std::size_t>(0, crash::scripts().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::string(crash::scripts()[info.param].name);
                         });

} // namespace
