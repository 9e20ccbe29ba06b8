#pragma once
// Converter, clock generator and synthesiser drivers and calibration.
#include <cstdint>

extern int SynthTx;

void ClkGenInit();
int ClkGenLock();
void ClkGenPD();
void ADCInit();
void ADCPD();
void DACtx();
void DACrx(int mode);
void SynthInit(int mode);
int SynthLock();
void SynthPD();
int CalibrationInit();
float LoadCalibrationTx(int bank, int step);
// Loads the receive correction of `bank` (1 Tx/Rx port, 0 monitor input) at
// attenuation `atten` into the FPGA; takes regs::regs_mutex itself.
void LoadCalibrationRx(std::uint32_t bank, std::uint32_t atten);
