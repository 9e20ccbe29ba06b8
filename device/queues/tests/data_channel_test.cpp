// The native data channel in-process: the writer thread against a real TCP
// connection on the emulated instrument's own loopback address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/system.hpp"
#include "queues/data.hpp"
#include "runtime/app.hpp"
#include "runtime/monitors.hpp"
#include "testkit/device.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tessiv::testkit::Stream;

data_msg<char> numbered(std::uint32_t n)
{
    data_msg<char> m(0xC1, 40);
    std::memcpy(m.payload(), &n, 4);
    return m;
}

bool wait_drained(std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data_bytes_queued() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class DataChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tessiv::testkit::make_temp_dir("tessiv-data");
        address_ = tessiv::testkit::pick_loopback_address();
        setenv("TESSIV_ROOT", root_.c_str(), 1);
        setenv("TESSIV_ADDRESS", address_.c_str(), 1);
        platform::init();
        LaunchInterface = 2;
        usb_is_setup = false;
        AppExit = false;
    }
    void TearDown() override
    {
        AppExit = true;
        if (writer_.joinable())
            writer_.join();
        AppExit = false;
        usb_is_setup = false;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    void start_writer()
    {
        writer_ = std::thread([] { USBdataThread(nullptr); });
    }
    Stream connect()
    {
        // The address of a Device is only picked here; connect like a host.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(59362);
            inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
            if (connect_fd(fd, a))
                return Stream(fd);
            close(fd);
            if (std::chrono::steady_clock::now() > deadline)
                return Stream();
            std::this_thread::sleep_for(20ms);
        }
    }
    static bool connect_fd(int fd, const sockaddr_in& a)
    {
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }

    std::filesystem::path root_;
    std::string address_;
    std::thread writer_;
};

TEST_F(DataChannel, InOrderToTheFirstConnectionOnly)
{
    // Queued before the writer runs: counted, then lost for want of a host.
    send_data(numbered(0));
    send_data(numbered(0));
    send_data(numbered(0));
    EXPECT_EQ(data_bytes_queued(), 3u * 48u);
    start_writer();
    ASSERT_TRUE(wait_drained(10s));

    Stream host = connect();
    ASSERT_TRUE(host.is_open());
    // Each message sent while the connection is not yet taken costs itself;
    // keep producing until one arrives.
    std::uint32_t first = 0;
    for (std::uint32_t n = 1; first == 0 && n < 200; ++n) {
        send_data(numbered(n));
        if (auto m = host.read_data(100ms))
            first = tessiv::testkit::get_le32(m->payload);
    }
    ASSERT_NE(first, 0u) << "no message reached the connected host";
    // Anything produced before the one that arrived was discarded, not delayed.
    while (auto late = host.read_data(200ms))
        first = tessiv::testkit::get_le32(late->payload);

    for (std::uint32_t n = 1000; n < 1020; ++n)
        send_data(numbered(n));
    for (std::uint32_t n = 1000; n < 1020; ++n) {
        auto m = host.read_data(5000ms);
        ASSERT_TRUE(m) << "message " << n;
        EXPECT_EQ(m->type, 0xC1);
        EXPECT_EQ(m->payload.size(), 40u);
        EXPECT_TRUE(m->trailer_ok);
        EXPECT_EQ(tessiv::testkit::get_le32(m->payload), n);
    }
    EXPECT_TRUE(wait_drained(10s));

    // A second host gets a TCP connection from the backlog but never a message.
    Stream second = connect();
    ASSERT_TRUE(second.is_open());
    for (std::uint32_t n = 2000; n < 2005; ++n)
        send_data(numbered(n));
    for (std::uint32_t n = 2000; n < 2005; ++n) {
        auto m = host.read_data(5000ms);
        ASSERT_TRUE(m);
        EXPECT_EQ(tessiv::testkit::get_le32(m->payload), n);
    }
    EXPECT_TRUE(second.quiet_for(500ms));
}

TEST_F(DataChannel, ABrokenConnectionLosesMessagesWithoutCrashing)
{
    start_writer();
    Stream host = connect();
    ASSERT_TRUE(host.is_open());
    std::uint32_t got = 0;
    for (std::uint32_t n = 1; got == 0 && n < 200; ++n) {
        send_data(numbered(n));
        if (auto m = host.read_data(100ms))
            got = n;
    }
    ASSERT_NE(got, 0u);
    host.close();
    // Writes to the closed connection fail (the kernel may take one or two
    // before it notices); the writer carries on and discards them.
    for (std::uint32_t n = 0; n < 50; ++n) {
        send_data(numbered(n));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(wait_drained(10s));
    // The broken connection's descriptor number is free again; whatever gets it
    // next must not receive the host's data.
    int pipes[4][2];
    for (auto& p : pipes)
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    for (std::uint32_t n = 0; n < 5; ++n)
        send_data(numbered(n));
    EXPECT_TRUE(wait_drained(10s));
    for (auto& p : pipes) {
        char byte;
        EXPECT_LT(read(p[0], &byte, 1), 0) << "data went to a reused descriptor";
        close(p[0]);
        close(p[1]);
    }
    // The host has gone: the next host's connection is taken, and gets what
    // is sent once it is.
    Stream again = connect();
    ASSERT_TRUE(again.is_open());
    std::uint32_t next = 0;
    for (std::uint32_t n = 1; next == 0 && n < 200; ++n) {
        send_data(numbered(n));
        if (auto m = again.read_data(100ms))
            next = n;
    }
    EXPECT_NE(next, 0u) << "the next host never got a message";
}

// Plays the USB host on the data endpoint's socket.
int listen_endpoint(const std::filesystem::path& path)
{
    std::filesystem::create_directories(path.parent_path());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 1) < 0)
        return -1;
    return fd;
}

// While USB is unplugged messages wait in the queue; once the endpoint opens
// they all go out in order.
TEST_F(DataChannel, UsbMessagesWaitForTheEndpoint)
{
    LaunchInterface = 1;
    int listener = listen_endpoint(root_ / "dev/fennick_usb_data");
    ASSERT_GE(listener, 0);
    start_writer();
    for (std::uint32_t n = 1; n <= 3; ++n)
        send_data(numbered(n));
    EXPECT_EQ(data_bytes_queued(), 3u * 48u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(data_bytes_queued(), 3u * 48u) << "taken while unplugged";

    usb_is_setup = true;
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "endpoint never opened";
    Stream host(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    close(listener);
    ASSERT_TRUE(host.is_open());
    for (std::uint32_t n = 1; n <= 3; ++n) {
        auto m = host.read_data(5000ms);
        ASSERT_TRUE(m);
        EXPECT_EQ(tessiv::testkit::get_le32(m->payload), n);
    }
    EXPECT_TRUE(wait_drained(10s));
}

} // namespace
