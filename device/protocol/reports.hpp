#pragma once
// Periodic jobs on the task runner: the status report, the ADC sample
// snapshot and the automatic receive gain. Each does one pass and then
// re-schedules itself.
#include <atomic>
#include <cstdint>

void report_status();
void send_samples();
// One AGC step of the running AGC; ends the job when AGC is off.
void agc();

// AGC switch, run on the task runner only (the AGC command schedules them).
// agc_start starts a job unless one runs; agc_stop makes the next step the
// last, so no step changes the attenuation after it.
void agc_start();
void agc_stop();

extern std::atomic<bool> agc_run; // AGC enabled

inline constexpr std::uint32_t kSnapshotLag = 0x10000;
inline constexpr std::uint32_t kSnapshotBytes = 1536;

// Offset in the receive ring of the snapshot for FPGA write address `w`: 64 KiB
// behind it, wrapping, on a three-byte boundary, with room for the snapshot
// before the ring end.
std::uint32_t snapshot_offset(std::uint32_t w);

// The attenuation an AGC step chooses from the current attenuation `atten`
// and the window's peak `peak`, when the peak overloads or the window is
// over; otherwise `atten` unchanged. *new_window tells whether a new
// measurement window starts.
unsigned agc_next(unsigned atten, std::uint32_t peak, bool window_over, bool* new_window);
