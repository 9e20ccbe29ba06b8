// Start-up inputs: the launcher's transaction id, the temperature limit from
// flash, and the FPGA image the launcher unpacked.
#include "app/startup.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "runtime/app.hpp"
#include "runtime/copy.hpp"

int tlimit = 80;
char bootenv[128];

namespace {

// Parses one decimal integer as "%d" does (leading blanks, a sign, digits,
// anything after ignored); false when there is none. Out-of-range values
// saturate, which every caller then rejects as out of its range.
bool parse_int(const char* text, int* value)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = static_cast<int>(v);
    return true;
}

} // namespace

void USBctrlTransactionID(const char* text)
{
    if (!text)
        return;
    int value;
    if (parse_int(text, &value))
        LastTransactionID = value;
}

int TransactionIDInit(int argc, char** argv)
{
    // Started with an empty argument list, Linux (since 5.18) hands the
    // program one empty argument instead: that is no argument either.
    if (argc == 0 || (argc == 1 && (!argv[0] || !*argv[0]))) {
        std::puts("No transaction ID passed to Dockard\r");
        return -3;
    }
    LastTransactionID = 0;
    USBctrlTransactionID(argc > 1 ? argv[1] : nullptr);
    if (LastTransactionID >= 0 && LastTransactionID <= 255) {
        LaunchInterface = 1;
    } else if (LastTransactionID >= -255 && LastTransactionID <= -1) {
        LaunchInterface = 2;
        LastTransactionID = -LastTransactionID;
    } else {
        std::puts("Dockard does not support SCPI interface\r");
        return -3;
    }
    return 0;
}

int TemperatureLimit(char (&env)[128])
{
    env[127] = '\0';
    int value;
    if (!parse_int(env, &value)) {
        std::puts("EnvMonThread : Can't read maximum temperature from flash\r");
        return 80;
    }
    if (value < 40 || value > 85)
        return 80;
    return value;
}

void LoadFPGA()
{
    if (!copy_into_node(platform::path("/home/app/Tessiv30.bit.bin"), "/dev/xdevcfg")) {
        std::puts("\rLoad FPGA failed!\r");
        return;
    }
    const char* done_path = "/sys/class/xdevcfg/xdevcfg/device/prog_done";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int fd = -1;
    for (;;) {
        if (fd < 0)
            fd = platform::open_node(done_path, O_RDONLY | O_CLOEXEC);
        char c = 0;
        if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0 && read(fd, &c, 1) == 1 && c == '1')
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            if (fd >= 0)
                platform::close_node(fd);
            errno = ETIMEDOUT;
            qerror("Load FPGA timed out");
            TidyUp();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    platform::close_node(fd);
    std::puts("\rFPGA image loaded\r");
}
