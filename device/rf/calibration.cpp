// The factory calibration record: read once from flash, checked against this
// unit, replaced by neutral defaults when it is not ours; loads correction
// filters into the FPGA and answers level offsets.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rf/rf.hpp"
#include "runtime/flash.hpp"
#include "runtime/regs.hpp"

// Holds the calibration image that the functions below share. CalibrationInit fills it and must
// run first, since the loaders and offset lookups neither read flash nor check the contents. Each
// lookup turns a bank and an attenuation or step into a record address; the loaders then send that
// record's words to the FPGA under regs_mutex. The mutex covers the register writes, not CalData
// itself.
std::uint8_t CalData[kCalDataSize];

namespace {

constexpr int kCalPartition = 3;
constexpr std::size_t kSerialAt = 16;
constexpr std::size_t kStride = 512;
constexpr std::size_t kRxBank0 = 656;
constexpr std::size_t kRxBank1 = 33424;
constexpr std::size_t kTxBank1 = 114320;
constexpr std::size_t kTxBank0 = 165520;
constexpr int kRxRecords = 64;
constexpr int kTxRecords = 100;
constexpr int kRxTaps = 20;
constexpr int kTxWords = 22;
constexpr float kRxOffsetBias = 21.89f;
constexpr const char* kKnownVersions[] = {"V3.00", "V3.10", "V3.20"};

std::uint8_t* rx_record(bool bank, unsigned atten)
{
    // Attenuation wraps within the 64 records: 64 selects record 0 again. Bank 0, attenuation 2
    // lies at 656 + 2 * 512 = 1680.
    return CalData + (bank ? kRxBank1 : kRxBank0) + kStride * (atten & 0x3F);
}

std::uint8_t* tx_record(bool bank, int step)
{
    // Steps are clamped, not wrapped: -1 uses record 0 and 100 uses record 99.
    if (step < 0)
        step = 0;
    if (step >= kTxRecords)
        step = kTxRecords - 1;
    return CalData + (bank ? kTxBank1 : kTxBank0) + kStride * static_cast<std::size_t>(step);
}

std::uint32_t get_u32(const std::uint8_t* p)
{
    std::uint32_t v;
    // Copied bytewise because a cast pointer would need alignment and break aliasing rules.
    std::memcpy(&v, p, 4);
    return v;
}

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

float get_f32(const std::uint8_t* p)
{
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

void put_f32(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// The signed value of an 18-bit two's-complement field.
int signed18(std::uint32_t word)
{
    int v = static_cast<int>(word & 0x3FFFF);
    // From 0x20000 up the sign bit is set: 0x3FFFF becomes 262143 - 262144 = -1, while 0x1FFFF
    // stays 131071.
    return v >= 0x20000 ? v - 0x40000 : v;
}

bool known_version(const char* version)
{
    for (const char* known : kKnownVersions)
        if (std::strcmp(version, known) == 0)
            return true;
    return false;
}

void use_defaults()
{
    for (int bank = 0; bank < 2; ++bank) {
        for (int a = 0; a < kRxRecords; ++a) {
            std::uint8_t* r = rx_record(bank, static_cast<unsigned>(a));
            put_u32(r, 0x1FFFF); // pass-through: centre tap only
            std::memset(r + 4, 0, 4 * (kRxTaps - 1));
            // Bank 1 keeps the offsets read from flash.
            if (bank == 0)
                put_f32(r + 4 * kRxTaps, 46.2f);
        }
        for (int i = 0; i < kTxRecords; ++i) {
            std::uint8_t* r = tx_record(bank, i);
            // LoadCalibrationTx sends word 0 as real slot 10; the other 21 words are cleared.
            put_u32(r, 0x1FFF0);
            std::memset(r + 4, 0, 4 * (kTxWords - 1));
            // The offset falls by 0.5 per step, so step 3 gets -1.5.
            put_f32(r + 4 * kTxWords, -0.5f * static_cast<float>(i));
        }
    }
}

} // namespace

int CalibrationInit()
{
    // A failed read returns 0 and leaves the defaults unloaded. An image that is read but does not
    // match this unit returns 1 with the defaults in place.
    if (mtd_read_partition(kCalPartition, CalData, kCalDataSize, 0) != 0) {
        std::puts("Calibration : Failed to read calibration data from flash\r");
        return 0;
    }
    // Ends the version text before it is compared and printed; the serial number starts at byte 16
    // and is not touched.
    CalData[15] = 0;
    const char* version = reinterpret_cast<const char*>(CalData);
    std::printf("Calibration version = %s\r\n", version);
    if (known_version(version)) {
        std::uint32_t serial = get_u32(CalData + kSerialAt);
        std::printf("Calibration serial number = %08X\r\n", unsigned(serial));
        // Version and serial number must both match; failing either falls through to the defaults.
        if (serial == FPGAgetSerialNumber(0))
            return 1;
    }
    std::puts("No valid calibration data found\r");
    use_defaults();
    return 1;
}

void LoadCalibrationRx(std::uint32_t bank, std::uint32_t atten)
{
    const std::uint8_t* r = rx_record(bank != 0, atten);
    std::lock_guard lock(regs::regs_mutex);
    std::printf("RX FIR start: %d %d\r\n", int(bank), int(atten));
    for (int k = 0; k < kRxTaps; ++k) {
        std::uint32_t word = get_u32(r + 4 * k);
        std::printf("RX FIR: %2d %08X\r\n", k, unsigned(word));
        // The words carry no index and go to one register, so their order matters; the lock keeps
        // other holders from writing in between.
        regs::write(regs::RX_CAL, word);
    }
}

float RxCalOffset(bool bank, std::uint8_t atten)
{
    float stored = get_f32(rx_record(bank, atten) + 4 * kRxTaps);
    // The default 46.2 in bank 0 gives 46.2 - 21.89 = 24.31; bank 1 adds a further 40.
    float result = bank ? stored + 40.0f - kRxOffsetBias : stored - kRxOffsetBias;
    std::printf("RCO: %f %i %i\r\n", double(result), int(bank), int(atten));
    return result;
}

float LoadCalibrationTx(int bank, int step)
{
    const std::uint8_t* r = tx_record(bank != 0, step);
    std::lock_guard lock(regs::regs_mutex);
    std::puts("LoadCalibrationTx\r");
    for (unsigned t = 0; t <= 10; ++t) {
        // Real parts are the even words, sent from the last to the first: t = 0 takes word 20, t =
        // 10 takes word 0.
        unsigned index = 20 - 2 * t;
        std::uint32_t w = get_u32(r + 4 * index);
        std::printf("Real %2d %2d %08X %i\r\n", int(index), int(t), unsigned(w), signed18(w));
        // The slot number sits above the 18-bit coefficient: t = 2 with 0x1FFF0 writes 0x9FFF0.
        regs::write(regs::TX_CAL, t << 18 | w);
    }
    for (unsigned t = 11; t <= 21; ++t) {
        // Imaginary parts are the odd words, also backwards: t = 11 takes word 21, t = 21 takes
        // word 1.
        unsigned index = 21 - 2 * (t - 11);
        std::uint32_t w = get_u32(r + 4 * index);
        std::printf("Imag %2d %2d %08X %i\r\n", int(index), int(t), unsigned(w), signed18(w));
        regs::write(regs::TX_CAL, t << 18 | w);
    }
    float offset = get_f32(r + 4 * kTxWords);
    std::printf("Offset: %f\r\n", double(offset));
    return offset;
}

void CalCorrectionRecord(bool bank, std::uint8_t atten, std::uint8_t* out)
{
    // The caller's buffer must hold 84 bytes: 80 of filter taps, then a 4-byte float.
    std::memcpy(out, rx_record(bank, atten), 4 * kRxTaps);
    // Writes the computed offset, with bias and bank correction applied, not the raw value stored
    // in the record.
    put_f32(out + 4 * kRxTaps, RxCalOffset(bank, atten & 0x3F));
}
