/*
 * Gives end-to-end tests a real emulator process to talk to over sockets. A test makes a StateDir,
 * picks an address with free_address() and hands both to Launcher, whose constructor returns only
 * once discovery answers there. The StateDir must outlive the Launcher, because the process keeps
 * its state and log in it. Launcher's pid_ turns to -1 as soon as the child is reaped, and stop()
 * and exited() both go by that.
 */
#pragma once
// Runs one tessiv-emulator on a random loopback address and a temporary
// state directory. The destructor ends it by its pid (and waits for it) and
// removes the directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/testkit/fake_instrument.hpp"
#include "linklib/wire.hpp"
#include "testkit/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <typename Pred> bool eventually(Pred p, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // A last check catches a condition that came true during the final sleep, and means the
    // predicate runs at least once even with a zero deadline.
    return p();
}

// A file that cannot be opened gives the same empty result as an empty one.
inline Bytes read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One discovery round trip: the answer, or nothing within the timeout.
inline std::optional<wire::DiscoveryAnswer> discover(std::uint32_t address, int timeout_ms = 300)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wire::kDiscoveryPort);
    to.sin_addr.s_addr = htonl(address);
    auto q = wire::encode(wire::DiscoveryQuery{});
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::optional<wire::DiscoveryAnswer> a;
    // Reads a single datagram; one that does not decode as an answer also gives nothing, without
    // waiting for another.
    if (::poll(&p, 1, timeout_ms) > 0) {
        std::uint8_t buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) a = wire::decode_answer(std::span(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return a;
}

// Success shows only that something listens on the control port: no request is sent, and the
// connection is closed at once.
inline bool control_accepts(std::uint32_t address)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wire::kControlPort);
    to.sin_addr.s_addr = htonl(address);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// An instrument's state directory and the launcher's log beside it.
class StateDir {
public:
    ~StateDir()
    {
        // TESSIV_E2E_KEEP keeps the directory (state and launcher log) for a look.
        if (std::getenv("TESSIV_E2E_KEEP")) {
            std::fprintf(stderr, "kept %s\n", root_.c_str());
            return;
        }
        std::error_code ec;
        // The error_code form is used because a destructor must not throw when a file cannot be
        // removed.
        fs::remove_all(root_, ec);
    }
    StateDir() = default;
    // A copy would remove the same directory a second time, perhaps while the other still needs
    // it.
    StateDir(const StateDir&) = delete;
    StateDir& operator=(const StateDir&) = delete;
    fs::path instrument() const { return root_ / "instrument"; }
    fs::path log() const { return root_ / "launcher.log"; }

private:
    fs::path root_ = tessiv::testkit::make_temp_dir("tessiv-e2e");
};

class Launcher {
public:
    // `data_limit` (bytes), when given, caps the launcher's heap (RLIMIT_DATA)
    // so that a large allocation fails inside it.
    Launcher(const StateDir& state, std::uint32_t address, std::vector<std::string> extra = {},
             std::optional<rlim_t> data_limit = {})
        : address_(address)
    {
        std::vector<std::string> args = {TESSIV_EMULATOR, "--state", state.instrument().string(), "--address",
                                         wire::format_ipv4(address), "--serial", "1A2B", "--boot-delay-ms", "300",
                                         // a small disk: the device program formats it quickly
                                         "ssd_capacity=268435456"};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string log = state.log().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Appending lets several launchers on one StateDir, as in a restart test, share the
            // log without erasing it. The copies on 1 and 2 survive the exec, while O_CLOEXEC
            // closes the original.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (data_limit) {
                // Set between fork and exec, so the emulator inherits the limit and the test
                // process keeps its own.
                const rlimit limit{*data_limit, *data_limit};
                if (::setrlimit(RLIMIT_DATA, &limit) != 0) _exit(126);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            // _exit skips the exit handlers and stdio buffers copied from the test process. Status
            // 127 means the exec failed, 126 that the limit could not be set.
            _exit(127);
        }
        // The wait also ends when the child dies, so a failed start does not cost the full 20
        // seconds; the second exited() tells that case from a real answer.
        if (!eventually([&] { return discover(address_).has_value() || exited(); }, 20s) || exited()) {
            // The destructor does not run when a constructor throws, so the child has to be ended
            // here.
            stop();
            throw std::runtime_error("tessiv-emulator did not come up; see " + log);
        }
    }
    ~Launcher() { stop(); }

    // Ends the launcher by its pid and waits for it. Returns its status.
    int stop()
    {
        // Already reaped, here or by exited(): the saved status is returned and no signal is sent.
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                // Once reaped, the number may be given to another process, so it must not be
                // signalled again.
                pid_ = -1;
                return status_;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

    // Reaps the child if it has ended, keeping its status for a later stop().
    bool exited()
    {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

    std::uint32_t address() const { return address_; }
    std::string address_text() const { return wire::format_ipv4(address_); }
    pid_t pid() const { return pid_; }

private:
    std::uint32_t address_;
    pid_t pid_ = -1;
    // The raw waitpid status, not the exit code: an exit with 1 is stored as 256, an end by
    // SIGKILL as 9.
    int status_ = 0;
};

// A loopback address with nothing on the instrument ports yet.
inline std::uint32_t free_address()
{
    for (int i = 0; i < 100; ++i) {
        std::uint32_t a = fake::random_loopback();
        // The probe binds the control port and is closed again before returning, so the address is
        // checked but not reserved.
        int fd = fake::bind_socket(SOCK_STREAM, a, wire::kControlPort);
        if (fd < 0) continue;
        ::close(fd);
        return a;
    }
    throw std::runtime_error("no free loopback address");
}

} // namespace e2e
