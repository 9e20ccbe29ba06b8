// The data channel: producers on any thread queue whole wire messages, one
// writer thread sends them in order on the USB data endpoint or on the host's
// TCP connection.
#include "queues/data.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "platform/system.hpp"
#include "queues/concurrent_queue.hpp"
#include "queues/msgque.hpp"
#include "runtime/app.hpp"
#include "runtime/copy.hpp"
#include "runtime/monitors.hpp"
#include "runtime/threads.hpp"

concurrent_queue<data_msg<char>> msgs;
std::atomic<std::uint32_t> bytes_queued{0};
std::atomic<bool> HostHappy{true};

int host_data_listen = -1;
int host_data_con = -1;
bool host_up = false;

void send_data(data_msg<char> message)
{
    bytes_queued += message.wire_size();
    msgs.push(std::move(message));
}

std::uint32_t data_bytes_queued() { return bytes_queued; }

void ignore_sigpipe()
{
    // A peer that went away must show up as a failed write, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

void data_init() { start_thread(&USBdataThreadId, USBdataThread, 2, 0); }

void NativeDataListen()
{
    host_up = false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qerror("NativeDataListen : Failed to create native socket");
        InternalError(94, 0);
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        qerror("NativeDataListen : Failed to set scoket as non-blocking");
        InternalError(94, 1);
        close(fd);
        return;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        qerror("NativeDataListen : Failed to set address reuse");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0)
        qerror("NativeDataListen : Failed to set port reuse");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(59362);
    address.sin_addr.s_addr = htonl(platform::data_listen_address());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        qerror("NativeDataListen : Failed to bind native socket");
        close(fd);
        return;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
        qerror("NativeDataListen : Failed to remove Naggle algorithm");
        InternalError(94, 2);
    }
    int idle = 2, interval = 1, probes = 8;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        qerror("NativeDataListen : Failed to add keep-alive messages");
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0)
        qerror("NativeDataListen : Failed to set keep alive idle period");
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0)
        qerror("NativeDataListen : Failed to set keep alive interval");
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0)
        qerror("NativeDataListen : Failed to set keep alive probes");
    // Hosts that come and go quickly (one short command after another) leave
    // connections faster than the writer looks for them: a short queue would
    // turn the next host's connection away until its connect times out.
    if (listen(fd, SOMAXCONN) < 0) {
        qerror("NativeDataListen : Failed to listen on native socket");
        InternalError(94, 3);
    }
    host_data_listen = fd;
}

namespace {

// The host never writes on the data connection: something to read there is
// its end of the stream (or a reset), so the connection is dead.
bool host_connection_gone(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP))
        return true;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

void NativeDataOpen()
{
    if (host_data_listen < 0)
        return;
    // A host that went away while nothing was sent is noticed here, not at
    // the next write, which would lose that message.
    if (host_up && host_connection_gone(host_data_con)) {
        close(host_data_con);
        host_data_con = -1;
        host_up = false;
    }
    if (host_up)
        return; // the host of this connection keeps the channel while it is there
    // A host gone: the next one's connection. Connections that waited
    // meanwhile were left by hosts that came and went; the newest is the
    // current host's (an older one that has gone too is noticed above, and
    // the next in turn taken).
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(host_data_listen, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                qerror("NativeDataOpen : Failed to accept host connection");
            return;
        }
        if (host_up)
            close(host_data_con);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        host_data_con = fd;
        std::printf("NativeDataOpen : Connected to %s\r\n", text);
        host_up = true;
    }
}

void* USBdataThread(void*)
{
    ignore_sigpipe();
    const bool native = LaunchInterface == 2;
    if (native)
        NativeDataListen();

    bool open = false;
    int fd = -1;
    while (!AppExit) {
        if (!open) {
            if (native) {
                NativeDataOpen();
                fd = host_data_con;
                open = true;
            } else if (usb_is_setup) {
                fd = platform::open_node("/dev/fennick_usb_data", O_WRONLY | O_CLOEXEC);
                if (fd >= 0) {
                    std::puts("USB data end-pointed opened\r");
                } else {
                    qerror("USBdataOpen : Failed to open USB data end-point");
                    InternalError(53, 0);
                }
                open = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
        }

        if (!native && !usb_is_setup) {
            // The host has gone: give the endpoint up, so that what is sent
            // from now on waits in the queue for the next host instead of
            // being written to a dead endpoint and lost.
            if (fd >= 0)
                platform::close_node(fd);
            std::puts("USB data end-point closed\r");
            fd = -1;
            open = false;
            continue;
        }

        auto message = msgs.pop_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (native) {
            // A host that connected while the queue was idle gets this
            // message: the connection is taken before the write, not only
            // after a write has failed for want of it.
            NativeDataOpen();
            fd = host_data_con;
        }
        if (!message)
            continue;
        bytes_queued -= message->wire_size();
        if (writeall(fd, message->wire(), message->wire_size()) != 0) {
            if (AppExit)
                break;
            qerror("USBdataWrite : failed to write to data end-point");
            if (native) {
                if (fd >= 0)
                    close(fd);
                // Forget the number: a later descriptor may reuse it, and the
                // data meant for the host must not land there.
                host_data_con = -1;
                host_up = false;
            } else if (fd >= 0) {
                platform::close_node(fd);
            }
            fd = -1;
            open = false;
        }
    }
    return nullptr;
}
