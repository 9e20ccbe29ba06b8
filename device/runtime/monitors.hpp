#pragma once
// Device-configuration block, XADC sensors, reserved memory, status LED and
// USB connection state.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/hw/devcfg.hpp"
#include "platform/registers.hpp"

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
