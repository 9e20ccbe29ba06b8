#pragma once
// Process-wide state of the device program and its failure handling.
#include <atomic>

extern std::atomic<bool> AppExit; // ends the main loop and every service loop
extern std::atomic<bool> IntErr;  // internal-error state of the control protocol
extern int LaunchInterface;       // 1 USB, 2 native (network)
extern int LastTransactionID;     // the launcher's transaction id, 0-255
inline constexpr int AppNumber = 22;

// Writes `text` into the instrument file `path` (sysfs, GPIO); failures are
// ignored, as the file's owner reports what is missing.
void echo(const char* path, const char* text);

void SignalInit();
void InternalError(int routine, int location);
void qerror(const char* text);

// Ends the program after a failure that leaves the hardware unusable: powers
// the analogue parts down (the program's power-down, SetPowerDown), turns the
// status LED off and exits with -1. Any thread may call it, also while
// another is already ending the process.
[[noreturn]] void TidyUp();
// What TidyUp and the stop signals run before the process ends. The program
// registers its power-down (device/app), which reaches every chip driver;
// unset, nothing is powered down.
void SetPowerDown(void (*power_down)());

// Ends the process with `status` after flushing the console. The service
// threads are never joined, so no static destructor may run under them.
[[noreturn]] void ExitProcess(int status);

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// creates later; SignalInit's own thread is the one that takes them.
void BlockStopSignals();
