// The launcher's end of the emulated USB cable (see linklib/usb_port.hpp for
// the PC's view): the port in the run-time directory, the holder's control
// and data streams, and the gadget's endpoints that the device program opens.
//
// How the gadget behaves when its host goes (port released, cable pulled):
// the state stops reading "configured"; the data endpoint's connection is
// closed, so the program's write fails as a gadget write fails; the control
// endpoint goes quiet and whatever the program still writes there is
// dropped, until the program closes it at its first idle 100 ms after the
// state changed. Until then the next host is not "configured", so it never
// shares an endpoint with requests or replies of the previous one.
#include "launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "emulator/state.hpp"
#include "linklib/usb_port.hpp"

namespace dockard {

namespace fs = std::filesystem;

namespace {

constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
constexpr std::size_t kDataChunk = 256u << 10;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void answer_and_close(int fd, std::uint8_t answer)
{
    (void)::send(fd, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

pid_t peer_pid(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return -1;
    return cred.pid;
}

// Writes `bytes` to `file` in one step (a reader never sees it half written).
void replace_file(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    const fs::path next = file.string() + ".new";
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error(fmt::format("cannot write {}: {}", next.string(), std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(fmt::format("cannot write {}: {}", next.string(), std::strerror(e)));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(next.c_str(), file.c_str()) != 0)
        throw std::runtime_error(fmt::format("cannot replace {}: {}", file.string(), std::strerror(errno)));
}

} // namespace

void Launcher::usb_start()
{
    if (!usb_enabled_)
        return;
    usb_dir_ = usbport::ports_root() / usbport::port_name(identity_.serial);
    usbport::make_private_dirs(usb_dir_);
    const fs::path lock = usb_dir_ / usbport::kLockFile;
    usb_lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (usb_lock_ < 0)
        throw std::runtime_error(fmt::format("cannot open {}: {}", lock.string(), std::strerror(errno)));
    if (::flock(usb_lock_, LOCK_EX | LOCK_NB) != 0) {
        close_fd(usb_lock_);
        throw std::runtime_error(fmt::format("the USB port {} belongs to another running instrument of serial {:06X}",
                                             usb_dir_.string(), identity_.serial));
    }
    // Left by an instrument that was killed outright.
    for (const char* name : {usbport::kDescriptorFile, usbport::kCtrlSocket, usbport::kDataSocket})
        ::unlink((usb_dir_ / name).c_str());
}

void Launcher::usb_stop()
{
    usb_close_port();
    usb_close_endpoints();
    close_fd(usb_lock_); // the lock file stays: a successor takes it over
}

bool Launcher::usb_port_up() const
{
    return usb_enabled_ && usb_plugged_ && (mode_ == Mode::idle || mode_ == Mode::application);
}

Launcher::Conn* Launcher::usb_holder()
{
    for (auto& c : hosts_)
        if (c->usb && c->fd >= 0)
            return c.get();
    return nullptr;
}

bool Launcher::usb_configured() const
{
    for (const auto& c : hosts_)
        if (c->usb && c->fd >= 0)
            return !ep_ctrl_stale_;
    return false;
}

void Launcher::usb_set_cable(bool in)
{
    if (!usb_enabled_) {
        log_line("this instrument has no USB cable (start it with --usb)");
        return;
    }
    if (in == usb_plugged_)
        return;
    usb_plugged_ = in;
    log_line(in ? "USB cable plugged in" : "USB cable pulled out");
    usb_sync();
}

void Launcher::usb_sync()
{
    if (!usb_enabled_)
        return;
    const bool up = usb_port_up();
    if (up && usb_ctrl_listen_ < 0 && clock::now() >= usb_retry_at_)
        usb_open_port();
    else if (!up && usb_ctrl_listen_ >= 0)
        usb_close_port();
    // Forward what waited for the other side.
    if (ep_ctrl_ >= 0 && !ep_ctrl_stale_ && !ep_ctrl_out_.empty() && !flush(ep_ctrl_, ep_ctrl_out_)) {
        close_fd(ep_ctrl_);
        ep_ctrl_out_.clear();
    }
    if (usb_data_ >= 0 && !usb_data_out_.ready().empty())
        usb_flush_data();
    usb_write_gadget_state();
}

void Launcher::usb_open_port()
{
    usb_ctrl_listen_ = usbport::listen_socket(usb_dir_ / usbport::kCtrlSocket, 4);
    if (usb_ctrl_listen_ >= 0)
        usb_data_listen_ = usbport::listen_socket(usb_dir_ / usbport::kDataSocket, 4);
    if (usb_ctrl_listen_ < 0 || usb_data_listen_ < 0) {
        log_line(
            fmt::format("cannot open the USB port in {}: {}; trying again", usb_dir_.string(), std::strerror(errno)));
        usb_retry_at_ = clock::now() + std::chrono::seconds(1);
        usb_close_port();
        return;
    }
    // The descriptor last: a PC that sees it finds the sockets listening.
    usb_refresh_descriptor();
}

void Launcher::usb_close_port()
{
    if (!usb_dir_.empty())
        ::unlink((usb_dir_ / usbport::kDescriptorFile).c_str());
    usb_descriptor_.clear();
    if (usb_ctrl_listen_ >= 0)
        ::unlink((usb_dir_ / usbport::kCtrlSocket).c_str());
    if (usb_data_listen_ >= 0)
        ::unlink((usb_dir_ / usbport::kDataSocket).c_str());
    close_fd(usb_ctrl_listen_);
    close_fd(usb_data_listen_);
    if (Conn* h = usb_holder())
        close_conn(*h); // the PC sees the device go
    close_fd(usb_data_);
}

void Launcher::usb_refresh_descriptor()
{
    if (usb_ctrl_listen_ < 0)
        return;
    auto bytes = wire::encode(discovery_answer());
    if (bytes == usb_descriptor_)
        return;
    try {
        replace_file(usb_dir_ / usbport::kDescriptorFile, bytes);
        usb_descriptor_ = std::move(bytes);
    } catch (const std::exception& e) {
        log_line(e.what());
    }
}

void Launcher::usb_poll_fds(AddFd& fds) const
{
    if (usb_ctrl_listen_ >= 0)
        fds.emplace_back(usb_ctrl_listen_, POLLIN);
    if (usb_data_listen_ >= 0)
        fds.emplace_back(usb_data_listen_, POLLIN);
    if (usb_data_ >= 0)
        fds.emplace_back(usb_data_, usb_data_out_.ready().empty() ? POLLIN : POLLIN | POLLOUT);
    if (ep_ctrl_listen_ >= 0)
        fds.emplace_back(ep_ctrl_listen_, POLLIN);
    // While no host has configured the gadget a new data endpoint waits.
    if (ep_data_listen_ >= 0 && usb_configured())
        fds.emplace_back(ep_data_listen_, POLLIN);
    if (ep_ctrl_ >= 0) {
        const Conn* holder = nullptr;
        for (const auto& c : hosts_)
            if (c->usb && c->fd >= 0)
                holder = c.get();
        short ev = 0;
        if (!holder || !holder->relay || ep_ctrl_stale_ || holder->out.size() <= kRelayHighWater)
            ev |= POLLIN;
        if (!ep_ctrl_stale_ && !ep_ctrl_out_.empty())
            ev |= POLLOUT;
        fds.emplace_back(ep_ctrl_, ev);
    }
    if (ep_data_ >= 0 && usb_data_ >= 0 && usb_data_out_.wants_more())
        fds.emplace_back(ep_data_, POLLIN);
}

bool Launcher::usb_handle(int fd, short revents)
{
    if (fd < 0)
        return false;
    if (fd == usb_ctrl_listen_) {
        usb_accept_holder();
    } else if (fd == usb_data_listen_) {
        usb_accept_data();
    } else if (fd == usb_data_) {
        if (revents & POLLOUT)
            usb_flush_data();
        if (usb_data_ >= 0 && (revents & kReadable)) {
            // Nothing is sent this way; a read only notices the PC closing.
            std::uint8_t sink[256];
            const ssize_t n = ::recv(usb_data_, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                usb_close_data();
        }
    } else if (fd == ep_ctrl_listen_) {
        usb_accept_endpoint_ctrl();
    } else if (fd == ep_data_listen_) {
        usb_accept_endpoint_data();
    } else if (fd == ep_ctrl_) {
        if ((revents & POLLOUT) && !ep_ctrl_stale_ && !flush(ep_ctrl_, ep_ctrl_out_)) {
            ep_ctrl_out_.clear();
            usb_read_endpoint_ctrl(); // notices the close
            return true;
        }
        if (revents & kReadable)
            usb_read_endpoint_ctrl();
    } else if (fd == ep_data_) {
        usb_read_endpoint_data();
    } else {
        return false;
    }
    return true;
}

void Launcher::usb_accept_holder()
{
    for (;;) {
        const int fd = ::accept4(usb_ctrl_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        const pid_t pid = peer_pid(fd);
        if (usb_holder() || pid < 0) {
            answer_and_close(fd, usbport::kInUse);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->usb = true;
        c->out.push_back(usbport::kOpened);
        c->relay = mode_ == Mode::application; // a running program serves the USB host
        usb_holder_pid_ = pid;
        hosts_.push_back(std::move(c));
        usb_write_gadget_state();
    }
}

void Launcher::usb_accept_data()
{
    for (;;) {
        const int fd = ::accept4(usb_data_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (!usb_holder() || peer_pid(fd) != usb_holder_pid_) {
            answer_and_close(fd, usbport::kInUse);
            continue;
        }
        // A newer data stream of the holder replaces the older one.
        close_fd(usb_data_);
        usb_data_out_.new_stream();
        const std::uint8_t opened = usbport::kOpened;
        if (::send(fd, &opened, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
            ::close(fd);
            continue;
        }
        usb_data_ = fd;
    }
}

void Launcher::usb_close_data()
{
    close_fd(usb_data_);
    usb_data_out_.new_stream();
}

void Launcher::usb_released()
{
    usb_holder_pid_ = -1;
    close_fd(usb_data_);
    usb_data_out_.clear();
    usb_detach_endpoints();
}

void Launcher::usb_detach_endpoints()
{
    close_fd(ep_data_);
    if (ep_ctrl_ >= 0)
        ep_ctrl_stale_ = true;
    ep_ctrl_out_.clear();
    usb_write_gadget_state();
}

void Launcher::usb_write_gadget_state()
{
    const std::string want = usb_configured() ? "configured" : "not attached";
    if (want == gadget_state_)
        return;
    try {
        emu::write_usb_state(emu::StateDir(options_.state), want);
        gadget_state_ = want;
        log_line("USB controller " + want);
    } catch (const std::exception& e) {
        log_line(e.what());
    }
}

bool Launcher::usb_open_endpoints(std::string& why)
{
    const emu::StateDir state(options_.state);
    const fs::path ctrl = state.path("/dev/fennick_usb_ctrl");
    const fs::path data = state.path("/dev/fennick_usb_data");
    ep_ctrl_listen_ = usbport::listen_socket(ctrl, 4);
    if (ep_ctrl_listen_ >= 0)
        ep_data_listen_ = usbport::listen_socket(data, 4);
    if (ep_ctrl_listen_ < 0 || ep_data_listen_ < 0) {
        why =
            fmt::format("cannot create the USB endpoints in {}: {}", ctrl.parent_path().string(), std::strerror(errno));
        usb_close_endpoints();
        return false;
    }
    return true;
}

void Launcher::usb_close_endpoints()
{
    if (ep_ctrl_listen_ >= 0 || ep_data_listen_ >= 0) {
        const emu::StateDir state(options_.state);
        ::unlink(state.path("/dev/fennick_usb_ctrl").c_str());
        ::unlink(state.path("/dev/fennick_usb_data").c_str());
    }
    close_fd(ep_ctrl_listen_);
    close_fd(ep_data_listen_);
    close_fd(ep_ctrl_);
    close_fd(ep_data_);
    ep_ctrl_stale_ = false;
    ep_ctrl_out_.clear();
    usb_data_out_.device_ended();
    usb_write_gadget_state();
}

void Launcher::usb_accept_endpoint_ctrl()
{
    for (;;) {
        const int fd = ::accept4(ep_ctrl_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        close_fd(ep_ctrl_); // the program closed its old endpoint before opening this one
        ep_ctrl_ = fd;
        // Opened on a state the launcher has since taken back: it serves no host.
        ep_ctrl_stale_ = gadget_state_ != "configured";
        usb_write_gadget_state();
    }
}

void Launcher::usb_accept_endpoint_data()
{
    for (;;) {
        const int fd = ::accept4(ep_data_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        close_fd(ep_data_);
        usb_data_out_.device_ended();
        ep_data_ = fd;
    }
}

void Launcher::usb_to_endpoint(const std::uint8_t* data, std::size_t n)
{
    ep_ctrl_out_.insert(ep_ctrl_out_.end(), data, data + n);
}

void Launcher::usb_read_endpoint_ctrl()
{
    Conn* holder = usb_holder();
    std::uint8_t buf[65536];
    for (;;) {
        const bool relaying = !ep_ctrl_stale_ && holder && holder->relay;
        if (relaying && holder->out.size() > kRelayHighWater)
            return;
        const ssize_t n = ::recv(ep_ctrl_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (relaying) {
                holder->out.insert(holder->out.end(), buf, buf + n);
                if (launched_by_usb_)
                    announced_ = true;
            }
            if (drained(n, sizeof buf))
                return;
            continue; // without a host the bytes have nowhere to go
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The program closed its endpoint.
        close_fd(ep_ctrl_);
        ep_ctrl_stale_ = false;
        usb_write_gadget_state();
        return;
    }
}

void Launcher::usb_read_endpoint_data()
{
    // A few chunks at a time, then on to the PC: the relay stays a pipeline.
    for (int i = 0; i < 4 && ep_data_ >= 0 && usb_data_out_.wants_more(); ++i) {
        std::uint8_t* at = usb_data_out_.reserve(kDataChunk);
        const ssize_t n = ::recv(ep_data_, at, kDataChunk, MSG_DONTWAIT);
        if (n > 0) {
            usb_data_out_.commit(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        close_fd(ep_data_);
        usb_data_out_.device_ended();
    }
    usb_flush_data();
}

void Launcher::usb_flush_data()
{
    while (usb_data_ >= 0) {
        const auto ready = usb_data_out_.ready();
        if (ready.empty())
            return;
        const ssize_t n = ::send(usb_data_, ready.data(), ready.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            usb_data_out_.consume(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        usb_close_data(); // the holder may open a new one; it gets what follows
        return;
    }
}

} // namespace dockard
