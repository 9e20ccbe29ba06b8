#pragma once
// How both ends of a network link notice a peer whose cable was pulled:
// silence is probed after 5 s (4 probes 2 s apart, so ~13 s in all), and
// data it never acknowledges gives up after 30 s. Without it a side that
// only listens (a download, a relay) waits for ever.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace wire {

inline void notice_dead_peers(int fd)
{
    int one = 1, idle = 5, interval = 2, probes = 4;
    unsigned user_timeout_ms = 30000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

} // namespace wire
