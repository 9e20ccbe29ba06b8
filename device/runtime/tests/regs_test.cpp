// Identification of the FPGA register block.
#include <string>

#include <gtest/gtest.h>

#include "environment.hpp"
#include "runtime/regs.hpp"

namespace {

// Points the global register pointer at a map for the length of one test. It must be restored in
// TearDown(), because fake_ is destroyed with the fixture and the pointer would be left dangling.
class RegisterBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = regs::registers;
        regs::registers = &fake_;
    }
    void TearDown() override { regs::registers = saved_; }

    runtime_test::MapRegisters fake_;
    platform::Registers* saved_ = nullptr;
};

TEST_F(RegisterBlock, VersionDateAndTime)
{
    fake_.write(regs::VERSION, 0x01020304);
    // The year fills the low 16 bits, the month the next 8 and the day the top 8. The time below
    // has hours from bit 16, minutes from bit 8 and seconds lowest.
    fake_.write(regs::DATE, 2019u | 6u << 16 | 11u << 24);
    fake_.write(regs::TIME, 13u << 16 | 5u << 8 | 9u);
    ::testing::internal::CaptureStdout();
    regs::version();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FPGA version      : 001.002.003.004\r\n"
                                                        "FPGA date         : 2019-06-11\r\n"
                                                        "FPGA time         : 13:05:09\r\n");
}

TEST_F(RegisterBlock, VersionBytesAreUnsigned)
{
    // Three of these bytes are above 127 and would print as negative numbers if taken as signed.
    // Only the first line is compared, since date and time were not set.
    fake_.write(regs::VERSION, 0xFF80FE7F);
    ::testing::internal::CaptureStdout();
    regs::version();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "FPGA version      : 255.128.254.127\r\n");
}

TEST_F(RegisterBlock, SerialNumberIgnoresTheLowByte)
{
    fake_.write(regs::SERIAL, 0xABCDEF55);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(FPGAgetSerialNumber(1), 0xABCDEFu);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Serial number = ABCDEF\r\n");
    // Only the low byte differs from the first value, so the same number, 0xABCDEF55 >> 8 =
    // 0xABCDEF, must come back. With print at 0 nothing is printed.
    fake_.write(regs::SERIAL, 0xABCDEFAA);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(FPGAgetSerialNumber(0), 0xABCDEFu);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

} // namespace
