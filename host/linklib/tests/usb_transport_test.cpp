// The transport library's USB side against a fake port that the test plays
// (the launcher's end of usb_port.hpp): which ports the search reports, how
// an open that is refused or never answered fails, commands and tags over
// the control stream, data that waits in the instrument until there is a
// receiver, and a pulled cable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "linklib/linklib.hpp"
#include "linklib/usb_port.hpp"
#include "linklib/wire.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Takes over the transport that connect() returns and makes _command callable from the tests.
class Client : public TessivTransport {
public:
    explicit Client(TessivTransport t) : TessivTransport(std::move(t)) {}
    using TessivTransport::_command;
};

// Polls every 10 ms. The last call after the deadline counts a condition that came true during the
// final sleep.
template <typename Pred> bool eventually(Pred p, std::chrono::milliseconds deadline = 10s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return p();
}

// Builds a 12-byte data message: a header word with the type in its top byte and 1 below it, one
// payload word, and the trailer. Type 0xC1 gives the header 0xC1000001.
Bytes data_message(std::uint8_t type, std::uint32_t word)
{
    Bytes m;
    wire::put_u32(m, std::uint32_t{type} << 24 | 1);
    wire::put_u32(m, word);
    wire::put_u32(m, wire::kDataTrailer);
    return m;
}

// One USB port as a launcher keeps it: the lock held, the descriptor, the
// two listening sockets. Answers every connection with `answer` (kOpened,
// kInUse, or 0 for none at all), echoes each request with an empty payload.
class FakePort {
public:
    // Sets the port up in the order a client depends on: private directories, held lock,
    // descriptor, then listening sockets. The thread starts last because loop() uses those sockets
    // at once.
    explicit FakePort(std::uint32_t serial, std::uint8_t answer = usbport::kOpened)
        : dir_(usbport::ports_root() / usbport::port_name(serial)), answer_(answer)
    {
        usbport::make_private_dirs(dir_);
        lock_ = ::open((dir_ / usbport::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(lock_, LOCK_EX | LOCK_NB);
        wire::DiscoveryAnswer a;
        a.serial = serial;
        wire::set_text(a.model, "Tessiv30");
        wire::set_text(a.friendly_name, "fake");
        const Bytes d = wire::encode(a);
        std::ofstream(dir_ / usbport::kDescriptorFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        ctrl_listen_ = usbport::listen_socket(dir_ / usbport::kCtrlSocket, 4);
        data_listen_ = usbport::listen_socket(dir_ / usbport::kDataSocket, 4);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakePort()
    {
        // The thread is joined before any descriptor is closed, so loop() cannot touch a closed or
        // reused number. It notices stop_ after at most one 20 ms poll plus the work of that
        // round.
        stop_ = true;
        thread_.join();
        for (int fd : {ctrl_listen_, data_listen_, ctrl_, data_, lock_})
            if (fd >= 0) ::close(fd);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& dir() const { return dir_; }

    // Queues bytes for the data stream (sent once it is open).
    void send_data(const Bytes& b)
    {
        std::lock_guard lock(mutex_);
        data_out_.insert(data_out_.end(), b.begin(), b.end());
    }
    // Closes both streams (the cable is pulled).
    void pull()
    {
        std::lock_guard lock(mutex_);
        pull_ = true;
    }
    // Takes the mutex because the port's thread changes data_ as connections come and go.
    bool data_open()
    {
        std::lock_guard lock(mutex_);
        return data_ >= 0;
    }

private:
    // Runs on the port's thread with mutex_ held. The answer byte goes out before the connection
    // is stored, so a client can have its answer shortly before data_open() turns true. A newer
    // connection replaces the older one.
    void accept(int listener, int& into)
    {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (answer_) (void)::send(fd, &answer_, 1, MSG_NOSIGNAL);
        if (answer_ != usbport::kOpened) {
            if (answer_)
                ::close(fd); // refused
            else
                silent_.push_back(fd); // held without a word
            return;
        }
        if (into >= 0) ::close(into);
        into = fd;
    }
    void loop()
    {
        wire::FrameParser parser(true);
        while (!stop_) {
            // poll skips negative descriptors, so ctrl_ may be -1 here. The fourth entry is not
            // passed on, as the count is 3. The 20 ms timeout limits how long stop_, a pull or
            // queued data waits to be noticed, since none of them wakes poll.
            pollfd p[4] = {{ctrl_listen_, POLLIN, 0}, {data_listen_, POLLIN, 0}, {ctrl_, POLLIN, 0}, {-1, 0, 0}};
            ::poll(p, 3, 20);
            std::lock_guard lock(mutex_);
            // Handled before the accepts, so a connection taken in this same round is not closed
            // together with the old ones.
            if (pull_) {
                for (int* fd : {&ctrl_, &data_})
                    if (*fd >= 0) ::close(*fd), *fd = -1;
                pull_ = false;
            }
            if (p[0].revents) accept(ctrl_listen_, ctrl_);
            if (p[1].revents) accept(data_listen_, data_);
            if (ctrl_ >= 0 && (p[2].revents & (POLLIN | POLLHUP))) {
                std::uint8_t buf[4096];
                const ssize_t n = ::recv(ctrl_, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    ::close(ctrl_);
                    ctrl_ = -1;
                } else {
                    parser.append(buf, static_cast<std::size_t>(n));
                    // One read may bring several requests, so the parser is drained. Each reply
                    // repeats the request's code and tag, which is how the client can match them.
                    while (auto f = parser.next()) {
                        const Bytes reply = wire::encode_frame(f->code, f->tag, {});
                        (void)::send(ctrl_, reply.data(), reply.size(), MSG_NOSIGNAL);
                    }
                }
            }
            if (data_ >= 0 && !data_out_.empty()) {
                // The socket may take only part of the queue. Just the bytes it took are erased,
                // and the rest goes out in a later round.
                const ssize_t n = ::send(data_, data_out_.data(), data_out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) data_out_.erase(data_out_.begin(), data_out_.begin() + n);
            }
        }
        for (int fd : silent_) ::close(fd);
    }

    fs::path dir_;
    std::uint8_t answer_;
    int lock_ = -1, ctrl_listen_ = -1, data_listen_ = -1, ctrl_ = -1, data_ = -1;
    std::vector<int> silent_;
    // Guards ctrl_, data_, data_out_ and pull_ between the test and the port's thread. loop() does
    // not hold it while waiting in poll, so the test's calls are not kept waiting for the timeout.
    std::mutex mutex_;
    Bytes data_out_;
    bool pull_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the search reports in one second or so: address → serial.
std::map<std::string, std::uint32_t> searched()
{
    // The map and its mutex are declared before the search, so they outlive it and whatever its
    // callback still writes. The lock is there because the callback may run on another thread than
    // this one, which sleeps meanwhile.
    std::mutex m;
    std::map<std::string, std::uint32_t> found;
    ::setenv("TESSIV_SEARCH", "127.0.0.254", 1); // nothing answers there
    TessivSearch search([] {});
    search.set_callback([&](const TessivDevice& d) {
        std::lock_guard lock(m);
        found[d.address()] = d.serial();
        EXPECT_EQ(d.transportType(), 0);
    });
    search.start();
    std::this_thread::sleep_for(1200ms);
    search.set_callback({});
    search.stop();
    ::unsetenv("TESSIV_SEARCH");
    return found;
}

TEST(UsbSearch, ReportsLivePrivatePortsOnly)
{
    FakePort live(0x1A2B);
    // Left over by an instrument that is gone: its lock is free.
    const fs::path stale = usbport::ports_root() / usbport::port_name(0x0BAD);
    usbport::make_private_dirs(stale);
    {
        wire::DiscoveryAnswer a;
        a.serial = 0x0BAD;
        const Bytes d = wire::encode(a);
        std::ofstream(stale / usbport::kDescriptorFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        std::ofstream(stale / usbport::kLockFile) << "";
    }
    // A port that others may write to, and one whose descriptor names
    // another serial than its directory.
    FakePort open(0x0C0C);
    ::chmod(open.dir().c_str(), 0777);
    FakePort wrong(0x0D0D);
    // The rename carries the sockets, descriptor and lock file along, and the lock stays held
    // because it belongs to the open file. The port is therefore live and private, and only the
    // names disagree: directory 00000e0e, serial 0x0D0D.
    fs::rename(wrong.dir(), usbport::ports_root() / usbport::port_name(0x0E0E));

    const auto found = searched();
    EXPECT_EQ(found, (std::map<std::string, std::uint32_t>{{"usb:00001a2b", 0x1A2B}}));
    // The directory gets its old name back so that the destructor of `wrong`, which knows only
    // that name, can remove it.
    fs::rename(usbport::ports_root() / usbport::port_name(0x0E0E), wrong.dir());
    std::error_code ignored;
    fs::remove_all(stale, ignored);
}

struct refusal_case {
    const char* name;
    // The byte FakePort sends on each connection; 0 makes it send nothing and keep the connection
    // open.
    std::uint8_t answer;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class UsbOpen : public ::testing::TestWithParam<refusal_case> {};

TEST_P(UsbOpen, FailsWithTheReason)
{
    FakePort port(0x1A2B, GetParam().answer);
    try {
        Client c(linklib::connect("usb:00001a2b"));
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().text);
    }
}

// The two refusing answers are followed by a close, but the silent port stays connected, so there
// the client has to give up by itself. An unknown byte must give the same text as no byte.
INSTANTIATE_TEST_SUITE_P(
    Answers, UsbOpen,
    ::testing::Values(refusal_case{"in_use", usbport::kInUse, "Instrument usb:00001a2b is in use by another program"},
                      refusal_case{"silent", 0, "Cannot open instrument usb:00001a2b: the port did not answer"},
                      refusal_case{"garbage", 'x', "Cannot open instrument usb:00001a2b: the port did not answer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbOpen, NoSuchPort)
{
    // No port is set up here, so even the well-formed address fails. The other two are not port
    // names at all: one is too short, the other has upper-case digits.
    EXPECT_THROW(linklib::connect("usb:00001a2b"), std::runtime_error);
    EXPECT_THROW(linklib::connect("usb:1a2b"), std::runtime_error);
    EXPECT_THROW(linklib::connect("usb:00001A2B"), std::runtime_error);
}

TEST(UsbLink, CommandsDataAndAPulledCable)
{
    FakePort port(0x1A2B);
    Client c(linklib::connect("usb:00001a2b"));
    EXPECT_EQ(c.transportType(), 0);
    EXPECT_EQ(c.address(), "usb:00001a2b");
    for (int i = 0; i < 300; ++i) { // tags wrap; every reply matches its request
        const Bytes r = c._command(0xE8, {});
        // FakePort echoes an empty payload, so the reply is just the 4-byte short header, with the
        // frame's trailer already taken off. Its first byte is the code.
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[0], 0xE8);
    }

    // Sent while nobody receives: it waits, and arrives once there is a
    // receiver.
    ASSERT_TRUE(eventually([&] { return port.data_open(); }));
    port.send_data(data_message(0xC1, 1));
    port.send_data(data_message(0xA2, 2));
    // Gives the port's thread, which wakes at least every 20 ms, ample time to write both messages
    // before a callback exists.
    std::this_thread::sleep_for(300ms);
    std::mutex m;
    std::condition_variable cv;
    std::vector<Bytes> got;
    c.setDataCallback(
        [&](Bytes msg) {
            std::lock_guard lock(m);
            got.push_back(std::move(msg));
            cv.notify_all();
        },
        false);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == 2; }));
    }
    const Bytes first = data_message(0xC1, 1);
    // 12 bytes were sent and 8 are delivered, as the 4-byte trailer is removed.
    EXPECT_EQ(got[0], Bytes(first.begin(), first.end() - 4)) << "header and payload, no trailer";
    // The header word travels low byte first: 0xA2000001 is sent as 01 00 00 A2, so the type is at
    // index 3.
    EXPECT_EQ(got[1][3], 0xA2);

    port.pull();
    // The client notices the closed streams in its own time, so the state is polled and not
    // checked once.
    EXPECT_TRUE(eventually([&] { return c.broken(); }));
    try {
        c._command(0xE8, {});
        ADD_FAILURE() << "a command went through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connection to instrument usb:00001a2b lost");
    }
    // The callback refers to m, cv and got, which are declared after c and so destroyed before it.
    // It has to be cleared while they still exist.
    c.setDataCallback({}, false);
}

} // namespace
