// Process-wide failure handling: console error reports, the internal-error
// state, the fatal exit and the signal handlers.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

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

void StopHandler(int signal)
{
    std::printf("Caught signal %d (%s)\r\n", signal, strsignal(signal));
    if (!claim_ending())
        ExitProcess(0);
    power_down_now();
    echo(kStatusLed, "0");
    ExitProcess(0);
}

void NullHandler(int) {}

// SIGTERM and SIGINT are taken on this thread only (every other thread of the
// program starts with them blocked), so their handler never interrupts a
// thread in the middle of register or stdio work.
void* SignalCatcher(void*)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    for (;;)
        pause();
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
    install(SIGSEGV, FaultHandler, "SignalInit : Failed to set signal handler for SIGSEV");
    install(SIGFPE, FaultHandler, "SignalInit : Failed to set signal handler for SIGFPE");
    install(SIGTERM, StopHandler, "SignalInit : Failed to set signal handler for SIGTERM");
    install(SIGINT, StopHandler, "SignalInit : Failed to set signal handler for SIGINT");
    install(SIGUSR1, NullHandler, "SignalInit : Failed to set signal handler for SIGUSR1");
    pthread_t catcher;
    if (int rc = pthread_create(&catcher, nullptr, SignalCatcher, nullptr); rc != 0) {
        errno = rc;
        qerror("SignalInit : Failed to start the signal thread");
        TidyUp();
    }
    pthread_detach(catcher);
    std::puts("Signal handler installed\r");
}
