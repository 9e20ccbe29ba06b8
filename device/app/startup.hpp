#pragma once
// The device program's own steps: start-up, the temperature watch, the
// power-down that TidyUp and the stop signals run, shutdown and restart.

extern int tlimit;        // over-temperature limit, degrees C
extern char bootenv[128]; // scratch copy of boot block 1

// The whole program; main() only calls this.
int tessiv_main(int argc, char** argv);

void USBctrlTransactionID(const char* text);
void LoadFPGA();

// Powers the analogue parts down: synthesiser, ADC, clock generator, fans
// on, CONTROL back to 1. Registered with SetPowerDown at start.
void PowerDown();

// Start-up step of the transaction id: sets LaunchInterface and
// LastTransactionID. Returns 0, or the exit status (-3) after printing why the
// id is refused.
int TransactionIDInit(int argc, char** argv);

// The over-temperature limit from the text of boot block 1 (terminated at its
// 128th byte): 80 unless it holds a whole number of degrees from 40 to 85.
// Prints why when the text is not a number.
int TemperatureLimit(char (&env)[128]);
