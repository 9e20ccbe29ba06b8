#pragma once
// Command handlers of the dispatch table and the state they keep.
#include <atomic>
#include <cstdint>
#include <span>

extern std::atomic<std::uint32_t> EnvPeriod; // units of 100 ms, 0 = off
extern std::atomic<std::uint32_t> SamplePeriod;

using payload_t = std::span<const std::uint8_t>;

int DoReadErrors(payload_t);
int DoClearErrors(payload_t);
int DoAppExit(payload_t);
int DoReset(payload_t);
int DoEnvMsgPeriod(payload_t);
int DoEnvMsgPeriodQuery(payload_t);
int DoSampleMsgPeriod(payload_t);

// Takes flash_mutex for the rest of the process (DoReset, DoPwrDn); on failure
// prints `failure` and raises InternalError(routine, 0). Later calls do nothing.
void hold_flash(const char* failure, int routine);
