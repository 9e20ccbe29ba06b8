// The relay's send buffer against a plain byte model: whatever is appended
// and however little each send takes, the peer receives exactly the bytes
// appended, in order, and what is left is the rest.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "outbox.hpp"

namespace {

class OutboxModel : public testing::TestWithParam<unsigned> {};

TEST_P(OutboxModel, SendsExactlyWhatWasAppended)
{
    std::mt19937 rng(GetParam());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 16 * 1024; // partial sends, often far from all
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    dockard::Outbox out;
    std::vector<std::uint8_t> appended, received;
    std::uint8_t next = 0;
    std::vector<std::uint8_t> buf(1 << 20);
    for (int step = 0; step < 3000; ++step) {
        if (rng() % 2 == 0) {
            std::vector<std::uint8_t> bytes(rng() % 4 == 0 ? rng() % 600000 : rng() % 300);
            for (auto& b : bytes) b = next++;
            if (bytes.size() == 1 && rng() % 2)
                out.push_back(bytes[0]);
            else
                out.insert(out.end(), bytes.begin(), bytes.end());
            appended.insert(appended.end(), bytes.begin(), bytes.end());
        } else if (rng() % 2 == 0) {
            if (out.send(fds[0]) < 0) {
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            }
        } else {
            const ssize_t n = ::recv(fds[1], buf.data(), rng() % buf.size() + 1, MSG_DONTWAIT);
            if (n > 0) received.insert(received.end(), buf.begin(), buf.begin() + n);
        }
        ASSERT_LE(received.size(), appended.size());
        ASSERT_GE(appended.size() - received.size(), out.size()) << "what is queued was appended and not received";
    }
    // Drain: everything arrives, in order.
    while (!out.empty()) {
        out.send(fds[0]);
        const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
    for (ssize_t n; (n = ::recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0;)
        received.insert(received.end(), buf.begin(), buf.begin() + n);
    EXPECT_TRUE(received == appended);
    out.insert(out.end(), appended.begin(), appended.begin() + 10);
    out.clear();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.size(), 0u);
    ::close(fds[0]);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, OutboxModel, testing::Range(1u, 6u));

} // namespace
