#pragma once
// Memory barriers between the processor and a device that reads and writes
// memory by bus address (the NVMe controller's queues and PRP lists).
//
// store_barrier: stores to memory the device reads (queue entries, PRP
// lists) are visible to it before a following register write (a doorbell).
// load_barrier: after a read that shows the device has written an entry (a
// completion's phase), the reads of the entry's other fields see what it
// wrote. ARM orders device accesses only with dmb; elsewhere a C++ fence is
// enough (the emulated devices are threads of this process).
#include <atomic>

namespace platform {

inline void store_barrier()
{
#if defined(__arm__) || defined(__aarch64__)
    // Full system: the doorbell is device memory, the entries may sit in
    // the outer domain.
    asm volatile("dmb sy" ::: "memory");
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

inline void load_barrier()
{
#if defined(__aarch64__)
    asm volatile("dmb oshld" ::: "memory");
#elif defined(__arm__)
    asm volatile("dmb" ::: "memory");
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

} // namespace platform
