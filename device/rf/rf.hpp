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
