// writeall: every byte or the failure.
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/copy.hpp"

namespace {

// The descriptor is invalid, so a result of 0 shows that a zero length succeeds without depending
// on the descriptor.
TEST(WriteAll, ZeroLengthWritesNothing) { EXPECT_EQ(writeall(-1, "", 0), 0); }

TEST(WriteAll, BadDescriptorReturnsTheFailure) { EXPECT_LT(writeall(-1, "x", 1), 0); }

TEST(WriteAll, ClosedReaderReturnsTheFailure)
{
    // Writing to a pipe without a reader raises SIGPIPE, whose default action would kill the test
    // process before writeall could return its failure.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_LT(writeall(fds[1], "abc", 3), 0);
    close(fds[1]);
}

// A non-blocking pipe refuses most writes; every byte still arrives in order.
TEST(WriteAll, NonBlockingDescriptorGetsEveryByteInOrder)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    std::vector<std::uint8_t> data(1 << 20);
    // The low byte of i * 31 repeats every 256 bytes; i >> 11 shifts it by one every 2048, so a
    // lost or repeated stretch also shows.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        int flags = fcntl(fds[0], F_GETFL);
        // Only the read end becomes blocking, so an empty pipe makes the reader wait, not stop
        // early. The write end has its own flags and stays non-blocking.
        fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK);
        std::uint8_t chunk[3000];
        for (;;) {
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            received.insert(received.end(), chunk, chunk + n);
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(writeall(fds[1], data.data(), data.size()), 0);
    // Closing the write end gives the reader its end of file; without it, join() would wait for
    // ever.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(received == data);
}

} // namespace
