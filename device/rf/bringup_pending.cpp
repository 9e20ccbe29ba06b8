// The radio front end is not driven yet: these bring-up and power-down steps
// exist so start-up runs in its final order, and do nothing.
#include "rf/rf.hpp"

int SynthTx = 0;

void ClkGenInit() {}
int ClkGenLock() { return 1; }
void ClkGenPD() {}
void ADCInit() {}
void ADCPD() {}
void DACtx() {}
void DACrx(int) {}
void SynthInit(int) {}
int SynthLock() { return 1; }
void SynthPD() {}
int CalibrationInit() { return 1; }
float LoadCalibrationTx(int, int) { return 0.0f; }
void LoadCalibrationRx(std::uint32_t, std::uint32_t) {}
