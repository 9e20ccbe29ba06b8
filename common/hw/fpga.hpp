#pragma once
// The FPGA register block at physical 0x40000000, as the FPGA design defines
// it: register offsets, the named bits and fields of CONTROL, STATUS, ATTEN
// and TX_CTRL, the values of RX_CTRL, and the sample rings in physical
// memory. The device program's drivers (regs::) and the emulated FPGA block
// (emu::FpgaBlock) both read their names from here.
#include <cstdint>

namespace fpga {

// One page of 32-bit registers; the design decodes 64 KiB.
inline constexpr std::uint64_t kPhysAddress = 0x40000000;
inline constexpr std::uint64_t kWindowLength = 0x10000;

// Byte offsets in the page.
enum reg : std::uint32_t {
    CONTROL = 0x000,
    ADC_SPI = 0x004,    // serial word to the ADC; busy in STATUS bit 0
    DAC_SPI = 0x008,    // serial word to the DAC; reads back the DAC's byte in bits 0-7
    CLKGEN_SPI = 0x00C, // serial word to the clock generator; busy in STATUS bit 1
    SYNTH_SPI = 0x010,  // serial word to the synthesiser; busy in STATUS bit 2
    ATTEN = 0x018,
    FAN = 0x01C, // fan drive, low 12 bits
    STATUS = 0x024,
    POWER_GOOD = 0x02C,
    SERIAL = 0x030,     // bits 8-31 the instrument's serial number
    COUNTER_LO = 0x034, // 64-bit counter at 200 MHz; reading the low word latches the high one
    COUNTER_HI = 0x038,
    VERSION = 0x100, // four bytes, most significant first
    DATE = 0x108,    // bits 0-15 year, 16-23 month, 24-31 day
    TIME = 0x10C,    // bits 16-31 hour, 8-15 minute, 0-7 second
    TX_CTRL = 0x200,
    TX_ADDR = 0x204,     // read address in the transmit ring
    TX_END = 0x208,      // transmit ring end (exclusive)
    TX_COUNT_LO = 0x20C, // samples to play, 64 bits; TX_COUNT_HI all ones plays for ever
    TX_COUNT_HI = 0x210,
    TX_OFFSET = 0x214, // samples skipped at TX_ADDR before the first one played
    TX_CAL = 0x218,    // transmit calibration word
    RX_CAL = 0x21C,    // receive calibration word
    TX_SCALE = 0x220,  // DAC digital scale factor
    RX_CTRL = 0x300,
    RX_ADDR = 0x304, // written with the ring start, read as the write position
    RX_END = 0x308,  // receive ring end (exclusive)
    RX_PEAK = 0x30C, // peak of the 12-bit samples since last written; write 0 to restart
};

// CONTROL bits.
inline constexpr std::uint32_t kControlRxReset = 1u << 0;
// Analogue board power: bit 1 first, then bits 1, 3 and 4 before the supplies are checked.
inline constexpr std::uint32_t kControlBoardPowerFirst = 1u << 1;
inline constexpr std::uint32_t kControlBoardPower = (1u << 1) | (1u << 3) | (1u << 4);
inline constexpr std::uint32_t kControlAdcReset = 1u << 2;
// Set at the end of the receive-path reset.
inline constexpr std::uint32_t kControlRxEnable = (1u << 5) | (1u << 6);
inline constexpr std::uint32_t kControlDacData = 1u << 7;
inline constexpr std::uint32_t kControlDacEnable = 1u << 8;
// Synthesiser enable: both bits set and cleared together.
inline constexpr std::uint32_t kControlSynthEnable = (1u << 12) | (1u << 20);
// Status LED drive: both cleared while the LED is lit.
inline constexpr std::uint32_t kControlLed = (1u << 16) | (1u << 17);
// Receive port switch. Set: the Tx/Rx port feeds the receiver. Clear: the
// Tx/Rx port goes to the transmitter and the receiver listens on Monitor In.
inline constexpr std::uint32_t kControlTxRxToReceiver = 1u << 22;
inline constexpr std::uint32_t kControlDio = 1u << 23; // DIO voltage select
inline constexpr std::uint32_t kControlDacSync = 1u << 26;
inline constexpr std::uint32_t kControlInternalRef = 1u << 30; // 1 internal oscillator, 0 external input
inline constexpr std::uint32_t kControlPowerOff = 1u << 31;    // the FPGA removes the instrument's power

// STATUS bits.
inline constexpr std::uint32_t kStatusAdcBusy = 1u << 0;
inline constexpr std::uint32_t kStatusClkGenBusy = 1u << 1;
inline constexpr std::uint32_t kStatusSynthBusy = 1u << 2;
inline constexpr std::uint32_t kStatusClkGenLocked = 1u << 4;
inline constexpr std::uint32_t kStatusExtRefLost = 1u << 5; // no external reference connected
// The sample-clock PLL is locked when bit 7 is set and bit 6 is clear.
inline constexpr std::uint32_t kStatusPllUnlocked = 1u << 6;
inline constexpr std::uint32_t kStatusPllLocked = 1u << 7;
inline constexpr std::uint32_t kStatusPll = kStatusPllUnlocked | kStatusPllLocked;
inline constexpr std::uint32_t kStatusSynthLocked = 1u << 8;
inline constexpr std::uint32_t kStatusDacBusy = 1u << 13;

// ATTEN fields: receive attenuation and transmit fine attenuation in 0.5 dB
// steps, transmit coarse attenuation in 6 dB steps.
inline constexpr std::uint32_t kAttenRxMask = 0x3F;
inline constexpr std::uint32_t kAttenTxFineShift = 8;
inline constexpr std::uint32_t kAttenTxFineMask = 0x3Fu << kAttenTxFineShift;
inline constexpr std::uint32_t kAttenTxCoarseShift = 24;
inline constexpr std::uint32_t kAttenTxCoarseMask = 0x3u << kAttenTxCoarseShift;

// POWER_GOOD: one flag per analogue-board supply, all six set when good.
inline constexpr std::uint32_t kPowerGoodAll = 0x3Fu << 16;

inline constexpr std::uint32_t kSerialShift = 8;
inline constexpr std::uint64_t kCounterHz = 200'000'000;

// TX_CTRL. Bits 5-8 carry the file format, bits 0-4 control the playback,
// bits 16 and 17 are status.
inline constexpr std::uint32_t kTxCtrlReset = 1u << 0;   // stops the path, clears bits 16 and 17
inline constexpr std::uint32_t kTxCtrlIdle = 1u << 1;    // written with and after the reset
inline constexpr std::uint32_t kTxCtrlFetch = 0x14;      // bits 2 and 4: fetch from TX_ADDR
inline constexpr std::uint32_t kTxCtrlPlay = 0x1C;       // bits 2, 3 and 4: play
inline constexpr std::uint32_t kTxCtrlRunning = 1u << 2; // without it the path stops
inline constexpr std::uint32_t kTxFormat16Bit = 1u << 5;
inline constexpr std::uint32_t kTxFormatComplex = 1u << 6; // I and Q each count as a sample
inline constexpr std::uint32_t kTxFormatValid = 1u << 7;   // set for every valid format
inline constexpr std::uint32_t kTxFormatRaw = 1u << 8;     // a recording of this instrument
inline constexpr std::uint32_t kTxCtrlFinished = 1u << 16; // the count has been played
inline constexpr std::uint32_t kTxCtrlReadValid = 1u << 17;

// RX_CTRL values of the receive-path start-up.
inline constexpr std::uint32_t kRxCtrlReset = 3;
inline constexpr std::uint32_t kRxCtrlRun = 12;

// The sample rings in physical memory, each a whole number of three-block
// groups (two 12-bit samples take three bytes).
inline constexpr std::uint32_t kRxRingStart = 0x38000000;
inline constexpr std::uint32_t kRxRingLength = 0x3FFFC00;
inline constexpr std::uint32_t kRxRingEnd = kRxRingStart + kRxRingLength;
inline constexpr std::uint32_t kTxRingStart = 0x3C000000;
inline constexpr std::uint32_t kTxRingLength = 0x3FFFC00;
inline constexpr std::uint32_t kTxRingEnd = kTxRingStart + kTxRingLength;

} // namespace fpga
