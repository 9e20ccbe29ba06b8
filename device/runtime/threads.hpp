#pragma once
// Service threads at priorities relative to the main thread.
#include <pthread.h>

extern pthread_t LEDThreadId, USBctrlThreadId, USBconThreadId, USBdataThreadId;

void start_thread(pthread_t* handle, void* (*function)(void*), int priority_offset, int cpu);
void set_thread_priority(pthread_t thread, int offset);
void set_thread_affinity(pthread_t thread, int cpu);
