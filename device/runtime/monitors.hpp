#pragma once
// Device-configuration block, XADC sensors, reserved memory, status LED and
// USB connection state.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/registers.hpp"

namespace devcfg {
enum : std::uint32_t {
    MCTRL = 0x080,
    XADC_CFG = 0x100,
    XADC_MASK = 0x108,
    XADC_MSTS = 0x10C,
    XADC_WR = 0x110,
    XADC_RD = 0x114,
    XADC_MCTL = 0x118,
};
inline constexpr std::uint64_t phys_addr = 0xF8007000;
} // namespace devcfg

// Nom, Min, Max for Temp, VccAux, VccBram, VccInt, VccOddr, VccPaux, VccPint.
struct xadc_record {
    std::uint16_t value[21];
};

extern platform::Registers* DevCfgBase;
extern std::mutex xadc_mutex;
extern std::atomic<bool> usb_is_setup;

void DevCfgMap();
int CheckFPGA();
void MapResv();
void xADC_reset_comms();
int xADC_stats(xadc_record* record, int print);
void* LEDThread(void*);
void* USBconThread(void*);

// Conversions of a 12-bit XADC reading: whole degrees C (floor) and mV
// (truncated).
int xADC_temperature(unsigned raw);
int xADC_supply(unsigned raw);
// The current die temperature of a converted record, in degrees C (the
// temperatures are stored as signed 16-bit values).
int xADC_die_temperature(const xadc_record& record);

