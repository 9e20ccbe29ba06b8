/*
 * Moves the calling thread to SCHED_FIFO, rank steps below that policy's highest priority, and
 * returns false if refused.
 */
#include "emulator/realtime.hpp"

#include <pthread.h>
#include <sched.h>

namespace emu {

bool run_at_realtime_priority(RealtimeRank rank)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) - static_cast<int>(rank);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace emu
