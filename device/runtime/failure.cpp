// Process-wide failure handling: console error reports, the internal-error
// state, the fatal exit and the signal handlers.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "platform/system.hpp"
#include "runtime/app.hpp"

namespace {

constexpr const char* kStatusLed = "/sys/class/gpio/gpio916/value";

std::atomic<bool> internal_error_reported{false};
std::atomic<void (*)()> power_down{nullptr};

void power_down_now()
{
    if (auto f = power_down.load())
        f();
}

// The thread that is ending the process (TidyUp or a stop signal), so that a
// second caller on another thread waits for it instead of racing it to exit.
std::atomic<bool> ending{false};
std::atomic<pthread_t> ending_thread{};

// True when the caller is the first to end the process (or is that same
// thread again, failing inside the tidy-up). Another thread never returns.
bool claim_ending()
{
    if (!ending.exchange(true)) {
        ending_thread = pthread_self();
        return true;
    }
    if (pthread_equal(ending_thread.load(), pthread_self()))
        return false;
    for (;;)
        pause();
}

void FaultHandler(int signal)
{
    std::printf("Caught signal %d (%s)\r\n", signal, strsignal(signal));
    TidyUp();
}

// What SIGTERM and SIGINT do: report, power down, LED off, exit 0. Runs on
// the signal thread as ordinary code, never in a signal handler: printing,
// taking regs_mutex and the chip drivers are not async-signal-safe.
[[noreturn]] void Stop(int signal)
{
    std::printf("Caught signal %d (%s)\r\n", signal, strsignal(signal));
    if (!claim_ending())
        ExitProcess(0);
    power_down_now();
    echo(kStatusLed, "0");
    ExitProcess(0);
}

pthread_t signal_thread;

// Installed for SIGTERM and SIGINT, which every thread keeps blocked, so it
// only runs if some thread has unblocked them. It hands the signal on to the
// signal thread (pthread_kill is async-signal-safe) and does nothing else.
void StopHandler(int signal)
{
    int saved = errno;
    pthread_kill(signal_thread, signal);
    errno = saved;
}

void NullHandler(int) {}

// SIGTERM and SIGINT are blocked in every thread of the program (they start
// from main's mask, BlockStopSignals) and taken here with sigwait, so the
// stop never interrupts a thread in the middle of register or stdio work.
void* SignalCatcher(void*)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    for (;;) {
        int signal = 0;
        if (sigwait(&stop, &signal) == 0)
            Stop(signal);
    }
}

void install(int signal, void (*handler)(int), const char* failure)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(signal, &action, nullptr) != 0) {
        qerror(failure);
        TidyUp();
    }
}

} // namespace

void qerror(const char* text)
{
    int error = errno;
    char buffer[256];
    const char* description = strerror_r(error, buffer, sizeof buffer);
    std::printf("%s: %s\n", text, description);
    std::puts("\r");
}

void InternalError(int routine, int location)
{
    if (!internal_error_reported.exchange(true)) {
        std::puts("**************\r");
        std::puts("Internal error\r");
        std::puts("**************\r");
        std::printf("Application = %d\r\n", AppNumber);
        std::printf("Routine     = %d\r\n", routine);
        std::printf("Location    = %d\r\n", location);
    }
    IntErr = true;
    sleep(1);
}

void SetPowerDown(void (*f)()) { power_down = f; }

void TidyUp()
{
    if (claim_ending()) {
        power_down_now();
        echo(kStatusLed, "0");
    }
    ExitProcess(-1);
}

void ExitProcess(int status)
{
    platform::process_ending();
    std::fflush(stdout);
    std::fflush(stderr);
    // Service threads are still running: static destructors must not run
    // under them.
    _exit(status);
}

void BlockStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void SignalInit()
{
    // The signal thread first: StopHandler forwards to it. A stop signal that
    // comes before it waits, blocked, and is taken as soon as it runs.
    BlockStopSignals();
    if (int rc = pthread_create(&signal_thread, nullptr, SignalCatcher, nullptr); rc != 0) {
        errno = rc;
        qerror("SignalInit : Failed to start the signal thread");
        TidyUp();
    }
    pthread_detach(signal_thread);
    install(SIGSEGV, FaultHandler, "SignalInit : Failed to set signal handler for SIGSEV");
    install(SIGFPE, FaultHandler, "SignalInit : Failed to set signal handler for SIGFPE");
    install(SIGTERM, StopHandler, "SignalInit : Failed to set signal handler for SIGTERM");
    install(SIGINT, StopHandler, "SignalInit : Failed to set signal handler for SIGINT");
    install(SIGUSR1, NullHandler, "SignalInit : Failed to set signal handler for SIGUSR1");
    std::puts("Signal handler installed\r");
}
