#pragma once
// Converter, clock generator and synthesiser drivers and calibration.
//
// The chips are reached through the FPGA's SPI masters (one register and one
// busy bit per chip). Every driver takes regs::regs_mutex itself and holds it
// for its whole word sequence, sleeps included: never call one while holding
// the lock.
#include <cstddef>
#include <cstdint>

// The synthesiser variant last programmed (0 or 1); also the transmit
// calibration bank.
extern int SynthTx;
// 1 while the clock generator runs from the external reference, 0 on the
// internal oscillator.
extern std::uint8_t UseExtClk;

// Clock generator: external reference first, then the internal oscillator.
// 1 if its PLLs locked.
int ClkGenInit();
// 1 if the clock generator's PLLs report lock within 1 s.
int ClkGenLock();
void ClkGenPD();
void ADCInit();
void ADCPD();
// 1 on success; ends the program (TidyUp) if the DAC cannot be brought up.
int DACtx();
void DACrx(int mode);
// 1 if the synthesiser locked within 1 s.
int SynthInit(int mode);
int SynthLock();
void SynthPD();

// The calibration record as read from flash (or the defaults).
inline constexpr std::size_t kCalDataSize = 216320;
extern std::uint8_t CalData[kCalDataSize];

// Reads the record; 1 when one is in memory (valid or defaults), 0 when the
// flash could not be read.
int CalibrationInit();
// Loads the transmit correction of `bank` at `step` (0..99, clamped) into the
// FPGA and returns its level offset in dB.
float LoadCalibrationTx(int bank, int step);
// Loads the receive correction of `bank` (1 Tx/Rx port, 0 monitor input) at
// attenuation `atten` into the FPGA; takes regs::regs_mutex itself.
void LoadCalibrationRx(std::uint32_t bank, std::uint32_t atten);
// The receive path's level offset in dB for `bank` at `atten` (0..63).
float RxCalOffset(bool bank, std::uint8_t atten);

// The correction record of the host's FIR queries (84 bytes at `out`): the
// 20 coefficient words of the receive record for (bank, atten & 0x3F) as
// stored, then RxCalOffset(bank, atten) as f32.
inline constexpr std::size_t kCorrectionRecordSize = 84;
void CalCorrectionRecord(bool bank, std::uint8_t atten, std::uint8_t* out);
