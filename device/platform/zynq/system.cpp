/*
 * Answers the platform questions with fixed values; only restart acts, asking the kernel to reboot
 * and returning -1 if that call comes back.
 */
#include <netinet/in.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace platform {

void init() {}

const char* error_queue_name() { return "/Errors"; }

int restart()
{
    // RB_AUTOBOOT is the restart command 0x01234567.
    ::reboot(RB_AUTOBOOT);
    return -1;
}

void process_ending() {}

bool realtime_required() { return true; }

std::uint32_t data_listen_address() { return INADDR_ANY; }

bool on_disk_completion(void (*)()) { return false; }

} // namespace platform
