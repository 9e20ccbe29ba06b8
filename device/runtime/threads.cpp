// Service threads at SCHED_FIFO priorities relative to the main thread.
#include "runtime/threads.hpp"

#include <cerrno>
#include <sched.h>

#include "platform/system.hpp"
#include "runtime/app.hpp"

// Starts service threads and adjusts their scheduling. start_thread creates the thread first and
// then applies priority and CPU mask from outside, so the new thread may already be running before
// either takes effect. Failing to create a thread or to read its settings calls TidyUp, while a
// refused change goes through refused(), which does so only where realtime is required.
pthread_t LEDThreadId, USBctrlThreadId, USBconThreadId, USBdataThreadId;

namespace {

// A refused priority or affinity ends the program on the instrument; the
// emulated instrument reports it and carries on.
void refused(int rc, const char* text)
{
    // pthread calls return their error code instead of setting errno, so it is stored there before
    // qerror runs.
    errno = rc;
    qerror(text);
    if (platform::realtime_required())
        TidyUp();
}

} // namespace

void start_thread(pthread_t* handle, void* (*function)(void*), int priority_offset, int cpu)
{
    if (int rc = pthread_create(handle, nullptr, function, nullptr); rc != 0) {
        errno = rc;
        qerror("start_thread : Failed to create thread");
        TidyUp();
    }
    set_thread_priority(*handle, priority_offset);
    set_thread_affinity(*handle, cpu);
}

void set_thread_priority(pthread_t thread, int offset)
{
    int policy;
    sched_param param{};
    if (int rc = pthread_getschedparam(thread, &policy, &param); rc != 0) {
        errno = rc;
        qerror("set_thread_priority : Failed to get sched param");
        TidyUp();
    }
    // The offset is added to the thread's current priority, so a second call adds up with the
    // first.
    param.sched_priority += offset;
    if (int rc = pthread_setschedparam(thread, policy, &param); rc != 0)
        refused(rc, "set_thread_priority : Failed to set sched param");
}

void set_thread_affinity(pthread_t thread, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (int rc = pthread_getaffinity_np(thread, sizeof set, &set); rc != 0) {
        errno = rc;
        qerror("get_thread_affinity : Failed to get affinity");
        TidyUp();
    }
    // A cpu outside the range, such as -1, leaves the mask as it was read, and the same mask is
    // written back.
    if (cpu >= 0 && cpu < CPU_SETSIZE)
        CPU_SET(cpu, &set);
    if (int rc = pthread_setaffinity_np(thread, sizeof set, &set); rc != 0)
        refused(rc, "set_thread_affinity : Failed to set affinity");
}
