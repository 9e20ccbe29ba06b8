// Process-wide state and the small helpers every layer uses.
#include "runtime/app.hpp"

#include <cstring>

#include <fcntl.h>

#include "platform/nodes.hpp"
#include "runtime/copy.hpp"

std::atomic<bool> AppExit{false};
std::atomic<bool> IntErr{false};
int LaunchInterface = 1;
int LastTransactionID = 0;

void echo(const char* path, const char* text)
{
    int fd = platform::open_node(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The terminating null is not sent: echo(path, "0") writes exactly one byte. The result is
    // dropped, so a failed write goes unnoticed here.
    writeall(fd, text, std::strlen(text));
    platform::close_node(fd);
}
