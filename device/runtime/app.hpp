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
