#pragma once
// What differs per backend in the rest of the operating system.
#include <cstdint>

namespace platform {

// Brings the backend up before anything else in main: on the emulated
// instrument this reads $TESSIV_ROOT and emulator.conf, creates missing state
// with factory defaults and starts the hardware model. A bad configuration is
// reported on stderr and ends the process with status 2. Nothing on the
// instrument.
void init();

// Name of the host-readable error queue: "/Errors" on the instrument; unique
// per state directory on the emulated instrument, so that several emulated
// instruments on one PC keep their own queues.
const char* error_queue_name();

// Restarts the instrument. On the instrument this is the reboot call and
// returns -1 only if that fails. On the emulated instrument the process ends
// with kRestartExitStatus and the launcher behaves as a rebooting instrument;
// it never returns.
int restart();
inline constexpr int kRestartExitStatus = 10;

// Called on every way out of the program (ExitProcess, and so the stop
// signals, TidyUp and the argument errors). Async-signal-safe. The emulated
// instrument ends with its program, and with it its error queue, which is
// removed; a named queue left behind would count against the user's queue
// limit until mq_open fails. Nothing on the instrument, whose queue lives
// until it reboots.
void process_ending();

// Whether a refused SCHED_FIFO priority is fatal. It is on the instrument; the
// emulated instrument reports the refusal and carries on.
bool realtime_required();

// IPv4 address (host byte order) the native data channel binds: any address
// on the instrument, the emulated instrument's own address here
// ($TESSIV_ADDRESS, default 127.0.0.1).
std::uint32_t data_listen_address();

// Has `wake` called (on a thread of the backend) whenever the NVMe disk has
// posted a completion, so that the NVMe thread can sleep until its commands
// complete instead of polling for them. True when the backend does so: the
// emulated SSD calls it as an interrupt would; the instrument's controller
// raises no interrupt the program uses, so there it is false and the NVMe
// thread polls.
bool on_disk_completion(void (*wake)());

} // namespace platform
