#pragma once
// Ctrl-C: the first SIGINT (or SIGTERM) only raises a flag, so that a
// running transfer or recording is cancelled cleanly (the instrument ends
// the stream, the PC file is named partial); a second one ends the program
// at once.
#include <atomic>

namespace StreamCask::cli {

// Raised by the first SIGINT or SIGTERM; also serves as an upload's cancel
// flag.
std::atomic<bool>& interrupted();
// Installs the handlers (and ignores SIGPIPE: a closed pipe on stdout is an
// error of the write, not the end of the program).
void installInterruptHandlers();

// The exit status of a command ended by Ctrl-C (128 + SIGINT).
inline constexpr int kInterruptedStatus = 130;
// record --wait: the recording lost samples (without --accept-loss).
inline constexpr int kLostSamplesStatus = 3;

} // namespace StreamCask::cli
