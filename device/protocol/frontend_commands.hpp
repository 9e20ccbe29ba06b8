#pragma once
// Commands that set up the radio front end: receive port and attenuation,
// transmit level, automatic gain, DIO voltage, the host's flow-control flag.
#include <cstdint>

#include "protocol/commands.hpp"

int DoRxSetup(payload_t);       // 0x01 RX_SETUP
int DoTxSetup(payload_t);       // 0x02 TX_SETUP
int DoAgc(payload_t);           // 0x07 AGC
int DoDIOVolts(payload_t);      // 0x11
int DoDIOVoltsQuery(payload_t); // 0x91
int DoHostHappiness(payload_t); // 0x39 HOST_HAPPINESS

// The attenuator settings for a transmit power of `dbm`: step g (0..99, the
// transmit calibration step) and its coarse (6 dB) and fine (0.5 dB) parts.
struct tx_attenuation {
    int step = 0;
    unsigned coarse = 0;
    unsigned fine = 0;
};
tx_attenuation tx_attenuation_for(float dbm);

// The DAC scale for power `dbm`, calibration offset `offset` (dB) and digital
// gain `gain` (0.01 dB); `*h` receives the level factor.
std::int32_t tx_scale_for(float dbm, float offset, std::int32_t gain, float* h);
