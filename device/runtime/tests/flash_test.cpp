// Flash partition reads on the emulated instrument's partition files.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "environment.hpp"
#include "runtime/app.hpp"
#include "runtime/flash.hpp"

namespace {

using ::testing::HasSubstr;

// mtd8 holds this 64 KiB pattern, mtd7 is 128 bytes of 'x' (environment.cpp).
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF); }

// IntErr is global to the process, so it is cleared before and after each test; an error provoked
// by one test must not be seen by the next.
class Flash : public ::testing::Test {
protected:
    void SetUp() override { IntErr = false; }
    void TearDown() override { IntErr = false; }

    // Reads into a buffer of exactly `size` bytes and returns the code. Standard output is
    // captured during the call, and only one capture can be active at a time, so a test must not
    // hold its own capture around this helper.
    int read(int partition, std::size_t size, std::uint64_t offset, std::string* out = nullptr)
    {
        buffer_.assign(size, 0xEE);
        ::testing::internal::CaptureStdout();
        int code = mtd_read_partition(partition, buffer_.data(), size, offset);
        std::string text = ::testing::internal::GetCapturedStdout();
        if (out)
            *out = text;
        return code;
    }

    std::vector<std::uint8_t> buffer_;
};

struct ReadCase {
    const char* name;
    int partition;
    std::size_t size;
    std::uint64_t offset;
    int code;
    bool internal_error;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FlashRead : public Flash, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FlashRead, ResultCode)
{
    const auto& c = GetParam();
    EXPECT_EQ(read(c.partition, c.size, c.offset), c.code);
    // The code and the flag are checked separately: in this table a read outside the partition
    // gives 3 and leaves IntErr clear, while an invalid partition number gives 1 and sets it.
    EXPECT_EQ(IntErr.load(), c.internal_error);
}

// The partition has 128 bytes, so reading 0 bytes at 128 is still allowed and 1 byte is not. In
// offset_wraps the offset is 2^64 - 8; adding 16 wraps round to 8, which would pass a plain check
// of offset + size against 128.
INSTANTIATE_TEST_SUITE_P(Table, FlashRead,
                         ::testing::Values(ReadCase{"whole_small_partition", 7, 128, 0, 0, false},
                                           ReadCase{"last_byte", 7, 1, 127, 0, false},
                                           ReadCase{"empty_read_at_end", 7, 0, 128, 0, false},
                                           ReadCase{"more_than_partition", 7, 256, 0, 3, false},
                                           ReadCase{"past_the_end", 7, 1, 128, 3, false},
                                           ReadCase{"offset_wraps", 7, 16, ~std::uint64_t(0) - 7, 3, false},
                                           ReadCase{"partition_10", 10, 16, 0, 1, true},
                                           ReadCase{"negative_partition", -1, 16, 0, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flash, ReadsTheBytesAtTheOffset)
{
    // Bytes 1000 to 1299 cross the block borders at 1024 and 1280, where the pattern shifts. The
    // first must be (7000 + 3) & 0xFF = 91.
    ASSERT_EQ(read(8, 300, 1000), 0);
    for (std::size_t i = 0; i < 300; ++i)
        ASSERT_EQ(buffer_[i], pattern(1000 + i)) << i;
}

TEST_F(Flash, TooLongReadSaysSo)
{
    std::string out;
    ASSERT_EQ(read(7, 256, 0, &out), 3);
    EXPECT_EQ(out, "mtd_read_partition : Attempt to read more than partition size\r\n");
}

TEST_F(Flash, MissingPartitionFailsToOpen)
{
    std::filesystem::path file = runtime_test::root() / "dev/mtd9";
    std::filesystem::path moved = runtime_test::root() / "dev/mtd9.away";
    std::filesystem::rename(file, moved);
    std::string out;
    int code = read(9, 16, 0, &out);
    // The file is moved back before anything is checked, so later tests find the partition again
    // even if an expectation fails.
    std::filesystem::rename(moved, file);
    EXPECT_EQ(code, 1);
    EXPECT_THAT(out, HasSubstr("mtd_read_partition : Failed to open partition"));
}

// DoReset holds the lock for good once the program is ending: a read then
// gives up instead of waiting for ever (the main thread's start-up read of
// the temperature limit would otherwise keep the program from restarting).
// While the program runs on, a read waits for the lock as before.
TEST_F(Flash, ReadGivesUpOnTheLockThatAnEndingProgramHolds)
{
    buffer_.assign(16, 0);
    std::unique_lock held(flash_mutex);
    std::atomic<int> code{-1};
    // A second thread does the read because this one holds the lock. The value -1 stands for "not
    // returned yet", which none of the expected result codes uses.
    std::thread reader([&] { code = mtd_read_partition(8, buffer_.data(), 16, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This must not become an ASSERT: returning early would destroy a joinable thread, which
    // terminates the process.
    EXPECT_EQ(code.load(), -1) << "a running program's read waits for the lock";
    AppExit = true;
    // The lock is still held during the join, so the reader can return only by giving up. AppExit
    // is cleared afterwards because it is global and would affect later reads.
    reader.join(); // without the fix: never returns
    AppExit = false;
    EXPECT_EQ(code.load(), 1);
    EXPECT_FALSE(IntErr) << "giving up is no internal error";
}

TEST_F(Flash, FlashMutexIsFreeAfterEveryRead)
{
    // Both calls fail, one on the size and one on the partition number, so the lock is checked
    // after two different error exits.
    read(7, 256, 0);
    read(10, 1, 0);
    EXPECT_TRUE(flash_mutex.try_lock());
    flash_mutex.unlock();
}

struct BootCase {
    const char* name;
    int block;
    std::size_t length;
    int code;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootBlock : public Flash, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootBlock, ReadsOneBlockOfTheFirst64KiB)
{
    const auto& c = GetParam();
    // The buffer is longer than a 256-byte block, and its 0xEE filling reveals bytes written past
    // the requested length or during a refused read.
    std::vector<std::uint8_t> out(300, 0xEE);
    ::testing::internal::CaptureStdout();
    int code = mtd_read_boot_block(8, out.data(), c.length, c.block);
    std::string text = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, c.code);
    if (code == 0) {
        // Block n starts at 256 * n, so block 3 must begin with the byte at offset 768 of the
        // partition.
        for (std::size_t i = 0; i < c.length; ++i)
            ASSERT_EQ(out[i], pattern(256 * std::size_t(c.block) + i)) << i;
        for (std::size_t i = c.length; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "wrote past the length at " << i;
        EXPECT_FALSE(IntErr);
    } else {
        // A refused block number or length sets IntErr although the code is 3, unlike an oversized
        // mtd_read_partition() call, which returns 3 without it.
        EXPECT_TRUE(IntErr);
        for (auto b : out)
            ASSERT_EQ(b, 0xEE);
    }
}

// Block 255 with 256 bytes ends exactly at 65536 and is the last that fits. Block 256 and length
// 257 are the first values beyond their ranges.
INSTANTIATE_TEST_SUITE_P(Table, BootBlock,
                         ::testing::Values(BootCase{"first", 0, 256, 0}, BootCase{"temperature", 1, 128, 0},
                                           BootCase{"network", 3, 16, 0}, BootCase{"last", 255, 256, 0},
                                           BootCase{"empty", 4, 0, 0}, BootCase{"block_256", 256, 16, 3},
                                           BootCase{"negative_block", -1, 16, 3}, BootCase{"too_long", 2, 257, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flash, BootBlockMessages)
{
    char out[256];
    ::testing::internal::CaptureStdout();
    mtd_read_boot_block(8, out, 16, 256);
    // `out` holds 256 bytes, so this request for 300 relies on being refused before any byte is
    // stored.
    mtd_read_boot_block(8, out, 300, 1);
    std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(text, HasSubstr("mtd_read_boot_block : non-existent boot block : 256\r\n"));
    EXPECT_THAT(text, HasSubstr("mtd_read_boot_block : length greater than boot block size : 300\r\n"));
}

TEST_F(Flash, BootBlocksOfASmallPartitionCannotBeRead)
{
    char out[16];
    ::testing::internal::CaptureStdout();
    // Sixteen bytes at offset 0 would fit into this 128-byte partition, yet the result is 3: the
    // requested range alone does not decide it.
    EXPECT_EQ(mtd_read_boot_block(7, out, 16, 0), 3);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(Flash, FactoryBootPartitionReads)
{
    char out[128];
    ::testing::internal::CaptureStdout();
    // The test environment writes no partition 1, so this reads the one that the emulated
    // instrument supplies by itself.
    EXPECT_EQ(mtd_read_boot_block(1, out, sizeof out, 1), 0);
    ::testing::internal::GetCapturedStdout();
}

} // namespace
