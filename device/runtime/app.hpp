#pragma once
// Process-wide state of the device program and its failure handling.
#include <atomic>

extern std::atomic<bool> AppExit;   // ends the main loop and every service loop
extern std::atomic<bool> IntErr;    // internal-error state of the control protocol
extern int LaunchInterface;         // 1 USB, 2 native (network)
extern int LastTransactionID;       // the launcher's transaction id, 0-255
extern int tlimit;                  // over-temperature limit, degrees C
extern char bootenv[128];           // scratch copy of boot block 1
inline constexpr int AppNumber = 22;

// The whole program; main() only calls this.
int tessiv_main(int argc, char** argv);

void USBctrlTransactionID(const char* text);
void LoadFPGA();
void echo(const char* path, const char* text);

void SignalInit();
void PowerDown();
[[noreturn]] void TidyUp();
void InternalError(int routine, int location);
void qerror(const char* text);

// Start-up step of the transaction id: sets LaunchInterface and
// LastTransactionID. Returns 0, or the exit status (-3) after printing why the
// id is refused.
int TransactionIDInit(int argc, char** argv);

// The over-temperature limit from the text of boot block 1 (terminated at its
// 128th byte): 80 unless it holds a whole number of degrees from 40 to 85.
// Prints why when the text is not a number.
int TemperatureLimit(char (&env)[128]);

// Ends the process with `status` after flushing the console. The service
// threads are never joined, so no static destructor may run under them.
[[noreturn]] void ExitProcess(int status);

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// creates later; SignalInit's own thread is the one that takes them.
void BlockStopSignals();
