#pragma once
// Command handlers of the dispatch table and the state they keep.
#include <atomic>
#include <cstdint>
#include <span>

extern std::atomic<std::uint32_t> EnvPeriod;      // units of 100 ms, 0 = off
extern std::atomic<std::uint32_t> SamplePeriod;
extern std::atomic<bool> HostHappy;

using payload_t = std::span<const std::uint8_t>;

int DoReadErrors(payload_t);
int DoClearErrors(payload_t);
int DoAppExit(payload_t);
int DoReset(payload_t);
int DoEnvMsgPeriod(payload_t);
int DoEnvMsgPeriodQuery(payload_t);
