// The relay's send buffer against a plain byte model: whatever is appended
// or received into it, and however little each send takes, the peer receives
// exactly those bytes, in order, and what is left is the rest.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "launcher/outbox.hpp"

namespace {

// The parameter seeds the random generator, so a failing run can be repeated from its test name.
class OutboxModel : public testing::TestWithParam<unsigned> {};

// Of the steps, about half append, a tenth receive from another socket, a fifth send and a fifth
// let the peer read.
TEST_P(OutboxModel, SendsExactlyWhatWasAppended)
{
    std::mt19937 rng(GetParam());
    int fds[2], in[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
    // The test sends up to 100000 bytes into this pair before it reads any, all on one thread, so
    // the socket has to hold them.
    const int big = 1 << 20;
    ::setsockopt(in[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const int small = 16 * 1024; // partial sends, often far from all
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    dockard::Outbox out;
    std::vector<std::uint8_t> appended, received;
    // Bytes count up and wrap at 256, so a lost, repeated or swapped piece shows in the final
    // comparison.
    std::uint8_t next = 0;
    std::vector<std::uint8_t> buf(1 << 20);
    for (int step = 0; step < 3000; ++step) {
        if (rng() % 2 == 0) {
            std::vector<std::uint8_t> bytes(rng() % 4 == 0 ? rng() % 600000 : rng() % 300);
            for (auto& b : bytes)
                b = next++;
            if (bytes.size() == 1 && rng() % 2)
                out.push_back(bytes[0]);
            else
                out.insert(out.end(), bytes.begin(), bytes.end());
            appended.insert(appended.end(), bytes.begin(), bytes.end());
        } else if (rng() % 5 == 0) {
            // Bytes received straight into it from another stream.
            std::vector<std::uint8_t> bytes(rng() % 100000 + 1);
            for (auto& b : bytes)
                b = next++;
            ASSERT_EQ(::send(in[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            std::size_t got = 0;
            while (got < bytes.size()) {
                std::size_t room = 0;
                // A receive may bring less than asked for. Asking for just the remainder ends the
                // loop exactly at this batch.
                const ssize_t n = out.receive(in[0], bytes.size() - got, &room);
                ASSERT_GT(n, 0);
                ASSERT_LE(static_cast<std::size_t>(n), room);
                got += static_cast<std::size_t>(n);
            }
            appended.insert(appended.end(), bytes.begin(), bytes.end());
        } else if (rng() % 2 == 0) {
            // Nothing here makes fds[0] non-blocking, and this same thread reads the other end. A
            // send that waited for room would hang the test; a full socket must come back as
            // EAGAIN.
            if (out.send(fds[0]) < 0) {
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            }
        } else {
            const ssize_t n = ::recv(fds[1], buf.data(), rng() % buf.size() + 1, MSG_DONTWAIT);
            if (n > 0)
                received.insert(received.end(), buf.begin(), buf.begin() + n);
        }
        ASSERT_LE(received.size(), appended.size());
        // Not an equality, because bytes already sent but not yet read sit in the socket between
        // the two.
        ASSERT_GE(appended.size() - received.size(), out.size()) << "what is queued was appended and not received";
    }
    // Drain: everything arrives, in order.
    while (!out.empty()) {
        // Sending and reading take turns, since the socket holds just part of a large backlog.
        out.send(fds[0]);
        const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0)
            received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
    // An empty outbox can still leave bytes in the socket; read until nothing is waiting.
    for (ssize_t n; (n = ::recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0;)
        received.insert(received.end(), buf.begin(), buf.begin() + n);
    EXPECT_TRUE(received == appended);
    out.insert(out.end(), appended.begin(), appended.begin() + 10);
    out.clear();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.size(), 0u);
    for (int fd : {fds[0], fds[1], in[0], in[1]})
        ::close(fd);
}

// The upper end is excluded: seeds 1 to 5.
INSTANTIATE_TEST_SUITE_P(Seeds, OutboxModel, testing::Range(1u, 6u));

} // namespace
