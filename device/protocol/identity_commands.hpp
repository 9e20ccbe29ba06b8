#pragma once
// Commands that identify the instrument and power it off: time, features,
// friendly name, manufacturing string, serial number, network settings.
#include <ifaddrs.h>

#include "protocol/commands.hpp"

int DoTime(payload_t);                // 0x8F
int DoFeatures(payload_t);            // 0xC0
int DoFriendlyName(payload_t);        // 0xE7
int DoSerialNumber(payload_t);        // 0xE8 CMD_SERIAL_NUMBER
int DoManufacturingString(payload_t); // 0xEE
int DoNetwork(payload_t);             // 0xFC
int DoPwrDn(payload_t);               // 0x7D

// Where DoNetwork lists the network interfaces: getifaddrs/freeifaddrs,
// unless a test substitutes its own list.
struct interface_lister {
    int (*list)(ifaddrs** out);
    void (*release)(ifaddrs* list);
};
extern interface_lister network_interfaces;

// The text DoFeatures appends to the kernel's version line.
inline constexpr const char* kProgramVersion = "StreamCask V1.30";
