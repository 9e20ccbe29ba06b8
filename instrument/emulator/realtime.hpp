#pragma once
// Model threads that stand for hardware (the sample clock with the transmit
// reader, the SSD) run at real-time priority where the OS grants it, as the
// device program's NVMe thread does: hardware is never preempted, and a busy
// PC must not stall it for longer than the rings cover. Where the OS refuses,
// the thread stays at normal priority without a word.
//
// Contract: a thread that calls this blocks whenever it has nothing to do
// (never spins), or it could freeze a small machine.

namespace emu {

// How far below the highest SCHED_FIFO priority the calling thread runs.
enum class RealtimeRank { Clock = 0, Disk = 1 };

// Raises the calling thread; true when the OS granted it.
bool run_at_realtime_priority(RealtimeRank rank);

} // namespace emu
