// The calibration record: which records are used as read, the defaults, and
// what reaches the FPGA's correction ports.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "emulator/factory_calibration.hpp"
#include "rf/rf.hpp"
#include "rf_test.hpp"

namespace {

using emu::CalibrationKind;
using rf_test::FakeBlock;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Builds calibration images with the emulator, stores them as the flash partition, runs
// CalibrationInit and compares the results with the image or with the expected defaults. Values
// are checked in three places: the global CalData, the return values of the offset functions, and
// the log of register writes kept by FakeBlock. CalData outlives a test, so the tests that depend
// on its contents load their own image first. The last test checks the emulator's image alone,
// without the driver.
constexpr std::uint32_t kSerial = 0x00ABCD;

// Copies the bytes out in host byte order, which works at any alignment; the caller keeps at + 4
// within the record.
float f32_at(const std::string& record, std::size_t at)
{
    float v;
    std::memcpy(&v, record.data() + at, 4);
    return v;
}

std::uint32_t u32_at(const std::string& record, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, record.data() + at, 4);
    return v;
}

// The test framework builds a new fixture, and so a new FakeBlock, for each test.
class Calibration : public testing::Test {
protected:
    // Puts `flash` in partition 3 and runs CalibrationInit on a unit with kSerial.
    int init(const std::string& flash, std::string* out = nullptr)
    {
        // The flash file and the serial register must both be in place before CalibrationInit
        // runs, as it reads the one and compares against the other.
        rf_test::write_file("/dev/mtd3", flash);
        // The serial sits above the low byte: 0x00ABCD becomes 0x00ABCD77. The filler 0x77 shows
        // that the low byte is dropped, since the printed serial is 0000ABCD.
        fake.regs().write(regs::SERIAL, kSerial << 8 | 0x77);
        // Only one stdout capture can be active at a time, so a test must not be capturing when it
        // calls init.
        CaptureStdout();
        int result = CalibrationInit();
        std::string text = GetCapturedStdout();
        if (out)
            *out = text;
        // Drops the writes made so far, so that a later writes_to sees only what the test itself
        // triggers.
        fake.regs().clear_log();
        return result;
    }
    FakeBlock fake;
};

TEST_F(Calibration, MatchingRecordIsUsedAsRead)
{
    std::string flash = emu::calibration_partition(kSerial, CalibrationKind::Valid);
    std::string out;
    ASSERT_EQ(init(flash, &out), 1);
    EXPECT_EQ(out, "Calibration version = V3.10\r\nCalibration serial number = 0000ABCD\r\n");
    EXPECT_EQ(std::memcmp(CalData, flash.data(), flash.size()), 0);
    // Both ends of the attenuation range and one value between them.
    for (int a : {0, 17, 63}) {
        testing::internal::CaptureStdout();
        float bank0 = RxCalOffset(false, std::uint8_t(a));
        float bank1 = RxCalOffset(true, std::uint8_t(a));
        GetCapturedStdout();
        EXPECT_FLOAT_EQ(bank0, f32_at(flash, emu::calibration::rx_record(0, a) + 80) - 21.89f);
        // The stored offset follows the 20 coefficient words, at byte 80. Both banks subtract
        // 21.89 and bank 1 first adds 40, so a stored 10.0 gives -11.89 for bank 0 and 28.11 for
        // bank 1.
        EXPECT_FLOAT_EQ(bank1, f32_at(flash, emu::calibration::rx_record(1, a) + 80) + 40.0f - 21.89f);
    }
}

// One image that must be refused; first_lines is the console text expected before the "No valid
// calibration data found" line.
struct foreign_case {
    const char* name;
    CalibrationKind kind;
    const char* first_lines;
};

void PrintTo(const foreign_case& c, std::ostream* os) { *os << c.name; }

class NotOurs : public Calibration, public testing::WithParamInterface<foreign_case> {};

// A refused image still makes CalibrationInit return 1, because the defaults then count as a
// record in memory.
TEST_P(NotOurs, IsReplacedByDefaults)
{
    std::string flash = emu::calibration_partition(kSerial, GetParam().kind);
    std::string out;
    ASSERT_EQ(init(flash, &out), 1);
    EXPECT_EQ(out, std::string(GetParam().first_lines) + "No valid calibration data found\r\n");
    for (int a = 0; a < 64; ++a) {
        CaptureStdout();
        float offset = RxCalOffset(false, std::uint8_t(a));
        GetCapturedStdout();
        // The default offset is the same at all 64 attenuations: 46.2 - 21.89 = 24.31.
        EXPECT_FLOAT_EQ(offset, 46.2f - 21.89f) << a;
    }
    // Bank 1 keeps its offsets from flash.
    std::size_t bank1 = emu::calibration::rx_record(1, 5) + 80;
    float stored;
    std::memcpy(&stored, CalData + bank1, 4);
    // Compared as bytes, because a NaN pattern would not compare equal to itself as a float.
    EXPECT_EQ(std::memcmp(&stored, flash.data() + bank1, 4), 0);

    fake.regs().clear_log();
    CaptureStdout();
    LoadCalibrationRx(1, 9);
    GetCapturedStdout();
    // The default filter passes the signal unchanged in shape: the first of the 20 words is
    // 0x1FFFF (131071) and the other 19 are zero.
    std::vector<std::uint32_t> pass_through(20, 0);
    pass_through[0] = 0x1FFFF;
    EXPECT_EQ(fake.regs().writes_to(regs::RX_CAL), pass_through);
}

// The expected lines show the order of the checks: the serial is printed only once the version is
// known, so the unknown and blank versions stop after one line.
INSTANTIATE_TEST_SUITE_P(
    Records, NotOurs,
    testing::Values(foreign_case{"foreign_serial", CalibrationKind::ForeignSerial,
                                 "Calibration version = V3.10\r\nCalibration serial number = 005AF197\r\n"},
                    foreign_case{"unknown_version", CalibrationKind::UnknownVersion, "Calibration version = V9.99\r\n"},
                    foreign_case{"blank", CalibrationKind::Blank, "Calibration version = \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Calibration, EveryKnownVersionIsAccepted)
{
    for (const char* version : {"V3.00", "V3.10", "V3.20"}) {
        std::string flash = emu::calibration_partition(kSerial, CalibrationKind::Valid);
        // Clearing all 16 bytes first leaves the five characters zero-terminated, with no rest of
        // the former version text behind them.
        std::memset(flash.data(), 0, 16);
        std::memcpy(flash.data(), version, 5);
        std::string out;
        ASSERT_EQ(init(flash, &out), 1);
        EXPECT_EQ(out.find("No valid"), std::string::npos) << version;
    }
}

TEST_F(Calibration, VersionTextIsCutAtItsSixteenthByte)
{
    std::string flash = emu::calibration_partition(kSerial, CalibrationKind::Valid);
    // Twenty bytes overrun the 16-byte version field, so no terminator is left inside it. The
    // driver puts a zero at index 15, in CalData itself, and 15 characters are printed: "V3.10"
    // and ten X.
    std::memcpy(flash.data(), "V3.10XXXXXXXXXXXXXXXXXX", 20);
    std::string out;
    init(flash, &out);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Calibration version = V3.10XXXXXXXXXX\r\n");
    EXPECT_EQ(CalData[15], 0);
}

TEST_F(Calibration, UnreadableFlashFails)
{
    // The init helper would write the partition again, so this test calls CalibrationInit
    // directly. Removing a file that does not exist is no error.
    std::filesystem::remove(rf_test::root() / "dev/mtd3");
    CaptureStdout();
    EXPECT_EQ(CalibrationInit(), 0);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Calibration : Failed to read calibration data from flash\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Calibration version"), std::string::npos) << out;
}

TEST_F(Calibration, DefaultTransmitRecordWritesTwentyTwoTapsInOrder)
{
    init(emu::calibration_partition(kSerial, CalibrationKind::Blank));
    for (int bank : {0, 1}) {
        fake.regs().clear_log();
        CaptureStdout();
        float offset = LoadCalibrationTx(bank, 10);
        std::string out = GetCapturedStdout();
        EXPECT_FLOAT_EQ(offset, -5.0f);
        auto writes = fake.regs().writes_to(regs::TX_CAL);
        ASSERT_EQ(writes.size(), 22u);
        for (std::uint32_t t = 0; t < 22; ++t) {
            // Each word carries the tap index from bit 18 up and an 18-bit value below it. Tap 10
            // is therefore 10 << 18 | 0x1FFF0 = 0x29FFF0, and the other 21 taps hold zero.
            EXPECT_EQ(writes[t] >> 18, t);
            EXPECT_EQ(writes[t] & 0x3FFFF, t == 10 ? 0x1FFF0u : 0u) << t;
        }
        EXPECT_NE(out.find("Real  0 10 0001FFF0 131056\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Offset: -5.000000\r\n"), std::string::npos) << out;
    }
}

TEST_F(Calibration, TransmitRecordTapsComeLastFirstRealThenImaginary)
{
    std::string flash = emu::calibration_partition(kSerial, CalibrationKind::Valid);
    ASSERT_EQ(init(flash), 1);
    for (int bank : {0, 1}) {
        for (int step : {0, 37, 99}) {
            fake.regs().clear_log();
            CaptureStdout();
            float offset = LoadCalibrationTx(bank, step);
            GetCapturedStdout();
            std::size_t at = emu::calibration::tx_record(bank, step);
            // The level offset follows the 22 tap words: 22 * 4 = 88.
            EXPECT_FLOAT_EQ(offset, f32_at(flash, at + 88));
            auto writes = fake.regs().writes_to(regs::TX_CAL);
            ASSERT_EQ(writes.size(), 22u);
            for (std::uint32_t t = 0; t < 22; ++t) {
                // Stored words alternate real and imaginary, and both go out last first. Taps
                // 0..10 take the even words 20 down to 0, taps 11..21 the odd words 21 down to 1:
                // tap 3 takes word 14, tap 12 word 19.
                std::uint32_t word = t <= 10 ? 20 - 2 * t : 21 - 2 * (t - 11);
                EXPECT_EQ(writes[t], t << 18 | u32_at(flash, at + 4 * word)) << bank << " " << step << " " << t;
            }
        }
    }
}

TEST_F(Calibration, ReceiveRecordGoesToTheFpgaAsStored)
{
    std::string flash = emu::calibration_partition(kSerial, CalibrationKind::Valid);
    ASSERT_EQ(init(flash), 1);
    for (auto [bank, atten] : {std::pair{0u, 0u}, std::pair{1u, 33u}, std::pair{0u, 63u}}) {
        fake.regs().clear_log();
        CaptureStdout();
        LoadCalibrationRx(bank, atten);
        std::string out = GetCapturedStdout();
        auto writes = fake.regs().writes_to(regs::RX_CAL);
        ASSERT_EQ(writes.size(), 20u);
        std::size_t at = emu::calibration::rx_record(int(bank), int(atten));
        for (std::size_t k = 0; k < 20; ++k)
            EXPECT_EQ(writes[k], u32_at(flash, at + 4 * k));
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // output begins with the line.
        EXPECT_EQ(out.rfind("RX FIR start: " + std::to_string(bank) + " " + std::to_string(atten) + "\r\n", 0), 0u);
    }
}

TEST_F(Calibration, CorrectionRecordIsTheCoefficientsAndTheOffset)
{
    std::string flash = emu::calibration_partition(kSerial, CalibrationKind::Valid);
    ASSERT_EQ(init(flash), 1);
    std::uint8_t record[kCorrectionRecordSize];
    CaptureStdout();
    CalCorrectionRecord(true, 12, record);
    // The last field is the computed offset with the bank's correction, not the float stored at
    // byte 80 of the flash record, so the expected value comes from RxCalOffset.
    float expected = RxCalOffset(true, 12);
    GetCapturedStdout();
    EXPECT_EQ(std::memcmp(record, flash.data() + emu::calibration::rx_record(1, 12), 80), 0);
    float offset;
    std::memcpy(&offset, record + 80, 4);
    EXPECT_FLOAT_EQ(offset, expected);
}

// Guards the image the other tests rely on: it has the size of CalData, its receive words fit in
// 18 bits, and its offsets are finite and rise strictly with attenuation.
TEST(FactoryRecord, IsPlausible)
{
    std::string flash = emu::calibration_partition(1, CalibrationKind::Valid);
    ASSERT_EQ(flash.size(), kCalDataSize);
    for (int bank : {0, 1})
        for (int a = 0; a < 64; ++a) {
            std::size_t at = emu::calibration::rx_record(bank, a);
            for (int k = 0; k < 20; ++k)
                EXPECT_EQ(u32_at(flash, at + 4 * std::size_t(k)) >> 18, 0u);
            // The centre tap dominates.
            EXPECT_GT(u32_at(flash, at), 100000u);
            float offset = f32_at(flash, at + 80);
            EXPECT_TRUE(std::isfinite(offset));
            // Attenuation 0 has no record before it in its bank to compare with.
            if (a > 0) {
                EXPECT_GT(offset, f32_at(flash, emu::calibration::rx_record(bank, a - 1) + 80));
            }
        }
}

} // namespace
