/*
 * Moves bytes between descriptors without losing any to short or interrupted calls. Both file
 * copies open their ends and hand them to copy_stream, which reads chunks of up to 64 KiB and
 * passes each to writeall.
 */
#include "runtime/copy.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/nodes.hpp"

int writeall(int fd, const void* data, std::size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Wait for room rather than spin: the writers run at real-time priority.
                pollfd ready{fd, POLLOUT, 0};
                // The wait is bounded to 100 ms; the write is then tried again whether or not room
                // was reported.
                poll(&ready, 1, 100);
                continue;
            }
            return static_cast<int>(n);
        }
        // A short write moves on by what was taken: 4096 of 65536 bytes leaves 61440.
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool copy_stream(int in, int out)
{
    char chunk[65536];
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        if (writeall(out, chunk, static_cast<std::size_t>(n)) != 0)
            return false;
    }
}

bool copy_into_node(const std::string& source, const char* node)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = platform::open_node(node, O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = copy_stream(in, out);
    close(in);
    // The close stands first so that it runs even after a failed copy, and its own error also
    // makes the result false.
    return platform::close_node(out) == 0 && ok;
}

bool copy_file(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = copy_stream(in, out);
    close(in);
    return close(out) == 0 && ok;
}
