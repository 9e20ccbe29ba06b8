/*
 * Turns the first SIGINT or SIGTERM into a flag that running code polls, and hands the next signal
 * of that kind back to the system's default action.
 */
#include "interrupt.hpp"

#include <signal.h>

namespace StreamCask::cli {

namespace {

std::atomic<bool> flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onInterrupt(int sig)
{
    // A lock-free atomic store may be used in a signal handler; a lock could deadlock there.
    flag.store(true);
    // The next one ends the program the ordinary way.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
}

} // namespace

std::atomic<bool>& interrupted() { return flag; }

void installInterruptHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace StreamCask::cli
