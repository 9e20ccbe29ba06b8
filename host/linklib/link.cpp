#include "link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "dead_peer.hpp"
#include "linklib.hpp"
#include "usb_port.hpp"
#include "wire.hpp"

namespace linklib {

namespace {

using clock = std::chrono::steady_clock;

constexpr int kPollMs = 100; // granularity of timeouts and shutdown
constexpr int kConnectTimeoutMs = 3000;
// The device program listens for its data stream before it announces itself:
// this is only for a loaded machine (where the instrument's real-time
// threads may leave little to this one) and fakes that never listen.
constexpr auto kDataConnectLimit = std::chrono::seconds(15);
constexpr auto kRetireFor = std::chrono::seconds(120);

// Connects a TCP socket to address:port within timeout_ms. Returns the
// descriptor (blocking mode) or -1 with errno set.
int tcp_connect(std::uint32_t address, std::uint16_t port, int timeout_ms)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, timeout_ms);
        if (rc == 0) {
            errno = ETIMEDOUT;
            rc = -1;
        } else if (rc > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                errno = err;
                rc = -1;
            } else {
                rc = 0;
            }
        }
    }
    if (rc < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    wire::notice_dead_peers(fd); // a pulled cable ends the connection; the reader sees it fail
    // A peer that takes nothing for this long is gone; a send must not hang.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Opens one of a USB port's streams: connects and reads the port's answer.
// Returns the descriptor (blocking mode) or throws std::runtime_error.
int open_usb_stream(const Endpoint& e, const char* socket)
{
    int fd = usbport::connect_socket(e.port / socket);
    if (fd < 0) throw std::runtime_error(fmt::format("Cannot open instrument {}: {}", e.name, std::strerror(errno)));
    std::uint8_t answer = 0;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, kConnectTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    const ssize_t n = rc > 0 ? ::recv(fd, &answer, 1, 0) : -1;
    if (n != 1 || answer != usbport::kOpened) {
        ::close(fd);
        if (n == 1 && answer == usbport::kInUse)
            throw std::runtime_error(fmt::format("Instrument {} is in use by another program", e.name));
        throw std::runtime_error(fmt::format("Cannot open instrument {}: the port did not answer", e.name));
    }
    timeval tv{30, 0}; // as over TCP: a peer that takes nothing for this long is gone
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends a frame from its pieces (header, payload, trailer) with gather
// writes: the payload goes out from where the caller built it, uncopied.
bool send_frame(int fd, const std::uint8_t* header, std::size_t header_size, const std::vector<std::uint8_t>& payload)
{
    const std::uint8_t trailer = wire::kTrailer;
    iovec io[3] = {{const_cast<std::uint8_t*>(header), header_size},
                   {const_cast<std::uint8_t*>(payload.data()), payload.size()},
                   {const_cast<std::uint8_t*>(&trailer), 1}};
    std::size_t first = 0;
    while (first < 3) {
        msghdr m{};
        m.msg_iov = io + first;
        m.msg_iovlen = 3 - first;
        ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(w);
        while (first < 3 && left >= io[first].iov_len) left -= io[first++].iov_len;
        if (first < 3) {
            io[first].iov_base = static_cast<std::uint8_t*>(io[first].iov_base) + left;
            io[first].iov_len -= left;
        }
    }
    return true;
}

void join_or_detach(std::thread& t)
{
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// Callbacks are the caller's code: what they throw must not end a library
// thread.
void run_guarded(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "linklib: a reply callback threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "linklib: a reply callback threw\n");
    }
}

std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<LinkHandle>> registry;
// A USB port takes one holder: opens of it within this process go one at a
// time, so that the second shares the first's link instead of finding the
// port in use.
std::mutex usb_open_mutex;

} // namespace

Endpoint Endpoint::ethernet(std::uint32_t address)
{
    Endpoint e;
    e.transport = 1;
    e.address = address;
    e.control_port = wire::kControlPort;
    e.data_port = wire::kDataPort;
    e.name = wire::format_ipv4(address);
    return e;
}

Endpoint Endpoint::usb(std::filesystem::path port, std::uint32_t serial)
{
    Endpoint e;
    e.transport = 0;
    e.port = std::move(port);
    e.name = "usb:" + usbport::port_name(serial);
    return e;
}

std::shared_ptr<Link> Link::open(const Endpoint& e)
{
    int fd;
    if (e.transport == 0) {
        fd = open_usb_stream(e, usbport::kCtrlSocket);
    } else {
        fd = tcp_connect(e.address, e.control_port, kConnectTimeoutMs);
        if (fd < 0)
            throw std::runtime_error(
                fmt::format("Cannot connect to instrument at {}: {}", e.name, std::strerror(errno)));
    }
    std::shared_ptr<Link> link(new Link(fd, e));
    if (link->epoll_ < 0)
        throw std::runtime_error(fmt::format("Cannot open instrument {}: {}", e.name, std::strerror(errno)));
    link->start_threads();
    return link;
}

Link::Link(int fd, Endpoint endpoint) : fd_(fd), endpoint_(std::move(endpoint))
{
    // A caller waiting for its reply in a blocking receive looks up at this
    // interval (for a timeout, or for a reply another thread took).
    timeval tv{0, kPollMs * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev) < 0) {
        ::close(epoll_);
        epoll_ = -1;
    }
}

Link::~Link()
{
    if (epoll_ >= 0) ::close(epoll_);
    ::close(fd_);
}

void Link::start_threads()
{
    auto self = shared_from_this();
    reader_ = std::thread([self] { self->reader_loop(); });
    runner_ = std::thread([self] { self->runner_loop(); });
    data_ = std::thread([self] { self->data_loop(); });
}

unsigned Link::default_timeout(std::uint8_t code)
{
    using protocol::command;
    switch (static_cast<command>(code)) {
    case command::run_application: return 60; // unpack, load the FPGA, start the device program
    case command::program_image: return 60;   // programming an image
    case command::end_upload: return 30;      // checking an uploaded archive
    default: return 10;
    }
}

std::string Link::lost(int error) const
{
    // A USB link ends one way only, with its cable or its port: however the
    // socket said so is no news to the user.
    if (error == 0 || (usb() && (error == ECONNRESET || error == EPIPE)))
        return fmt::format("Connection to instrument {} lost", address_text());
    return fmt::format("Connection to instrument {} lost: {}", address_text(), std::strerror(error));
}

bool Link::broken() const
{
    std::lock_guard lock(mutex_);
    return !broken_.empty() || closing_;
}

std::uint8_t Link::allocate_tag_locked()
{
    const auto now = clock::now();
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (now - it->second > kRetireFor)
            it = retired_.erase(it);
        else
            ++it;
    }
    for (int tries = 0; tries < 255; ++tries) {
        std::uint8_t tag = next_tag_;
        next_tag_ = static_cast<std::uint8_t>(next_tag_ == 255 ? 1 : next_tag_ + 1);
        if (!pending_.count(tag) && !retired_.count(tag)) return tag;
    }
    // Every free tag belongs to a command that timed out: reuse the oldest
    // rather than wait for its late reply.
    auto oldest = retired_.end();
    for (auto it = retired_.begin(); it != retired_.end(); ++it)
        if (oldest == retired_.end() || it->second < oldest->second) oldest = it;
    if (oldest != retired_.end()) {
        const std::uint8_t tag = oldest->first;
        retired_.erase(oldest);
        return tag;
    }
    return 0;
}

std::uint8_t Link::submit(std::uint8_t code, std::vector<std::uint8_t> payload, unsigned timeout_s, Done done)
{
    if (payload.size() > wire::kMaxPayload) {
        done({}, std::make_exception_ptr(std::runtime_error(
                     fmt::format("Command 0x{:02X} payload of {} bytes is too long", code, payload.size()))));
        return 0;
    }
    wait_for_data();
    std::unique_lock send_lock(send_mutex_);
    std::uint8_t tag = 0;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closing_ || !broken_.empty()) {
                std::string why =
                    closing_ ? fmt::format("Connection to instrument {} closed", address_text()) : broken_;
                lock.unlock();
                done({}, std::make_exception_ptr(std::runtime_error(why)));
                return 0;
            }
            tag = allocate_tag_locked();
            if (tag != 0) break;
            tag_free_.wait_for(lock, std::chrono::milliseconds(kPollMs));
        }
        Pending p;
        p.code = code;
        p.timeout_s = timeout_s;
        p.deadline = clock::now() + std::chrono::seconds(timeout_s);
        p.done = std::move(done);
        pending_.emplace(tag, std::move(p));
    }
    std::uint8_t header[8];
    const std::size_t header_size = wire::frame_header(code, tag, payload.size(), header);
    const bool sent = send_frame(fd_, header, header_size, payload);
    payload.clear();
    payload.shrink_to_fit();
    if (!sent) {
        std::string why = lost(errno);
        send_lock.unlock();
        {
            std::lock_guard lock(mutex_);
            if (broken_.empty()) broken_ = why;
        }
        ::shutdown(fd_, SHUT_RDWR);
        fail_all(why);
        return tag;
    }
    // The reply deadline counts from when the request has left.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(tag);
    if (it != pending_.end()) it->second.deadline = clock::now() + std::chrono::seconds(it->second.timeout_s);
    return tag;
}

std::vector<std::uint8_t> Link::call(std::uint8_t code, std::vector<std::uint8_t> payload, unsigned timeout_s)
{
    // Completed under mutex_ by whichever thread finds the reply (or the
    // failure).
    struct Result {
        bool done = false;
        std::vector<std::uint8_t> reply;
        std::exception_ptr error;
    };
    auto result = std::make_shared<Result>();
    {
        std::lock_guard lock(mutex_);
        if (callers_reading_++ == 0) reader_watches_replies(false);
    }
    // However this call ends, the reader thread is woken by replies again
    // once no call() reads them.
    struct Leave {
        Link& link;
        ~Leave()
        {
            std::lock_guard lock(link.mutex_);
            if (--link.callers_reading_ == 0) link.reader_watches_replies(true);
        }
    } leave{*this};
    submit(code, std::move(payload), timeout_s, [this, result](std::vector<std::uint8_t> r, std::exception_ptr e) {
        {
            std::lock_guard lock(mutex_);
            result->reply = std::move(r);
            result->error = e;
            result->done = true;
        }
        stream_free_.notify_all();
    });
    std::unique_lock lock(mutex_);
    while (!result->done) {
        if (stream_taken_) {
            // Another thread reads; it completes this command if it finds the reply.
            stream_free_.wait(lock);
            continue;
        }
        stream_taken_ = true;
        lock.unlock();
        try {
            read_stream(true);
        } catch (...) {
            lock.lock();
            give_stream(lock);
            throw;
        }
        lock.lock();
        give_stream(lock);
    }
    if (result->error) std::rethrow_exception(result->error);
    return std::move(result->reply);
}

void Link::give_stream(std::unique_lock<std::mutex>& lock)
{
    stream_taken_ = false;
    lock.unlock();
    stream_free_.notify_all();
    lock.lock();
}

void Link::reader_watches_replies(bool on)
{
    // Level-triggered: turned back on, it reports what is already waiting.
    // The end of the stream (EPOLLHUP, EPOLLERR) is reported either way.
    epoll_event ev{};
    ev.events = on ? std::uint32_t{EPOLLIN} : 0u;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev);
}

void Link::post(std::function<void()> fn)
{
    {
        std::lock_guard lock(run_mutex_);
        if (!run_exited_) {
            run_queue_.push_back(std::move(fn));
            run_cv_.notify_one();
            return;
        }
    }
    // The runner has gone (the link is closed): run it here, so that every
    // command still gets its one callback.
    run_guarded(fn);
}

void Link::fail_all(const std::string& reason)
{
    std::map<std::uint8_t, Pending> failed;
    {
        std::lock_guard lock(mutex_);
        failed.swap(pending_);
    }
    tag_free_.notify_all();
    for (auto& [tag, p] : failed) p.done({}, std::make_exception_ptr(std::runtime_error(reason)));
}

void Link::close()
{
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        closing_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    fail_all(fmt::format("Connection to instrument {} closed", address_text()));
    {
        std::lock_guard lock(data_mutex_);
        data_wanted_ = false;
        // Wakes the data thread from its wait for data at once.
        if (data_fd_ >= 0 && !usb()) ::shutdown(data_fd_, SHUT_RDWR);
    }
    data_cv_.notify_all();
    set_data_callback({}, false);
    join_or_detach(reader_);
    join_or_detach(data_);
    {
        std::lock_guard lock(run_mutex_);
        run_stop_ = true;
    }
    run_cv_.notify_all();
    join_or_detach(runner_);
}

void Link::set_data_callback(DataFn fn, bool with_trailer)
{
    {
        std::lock_guard lock(data_cb_mutex_);
        data_cb_ = fn ? std::make_shared<const DataFn>(std::move(fn)) : nullptr;
        data_with_trailer_ = with_trailer;
    }
    data_cv_.notify_all(); // a USB data loop waiting for a receiver (else it looks again within 100 ms)
}

bool Link::has_receiver()
{
    std::lock_guard lock(data_cb_mutex_);
    return data_cb_ != nullptr;
}

void Link::want_data(bool on, bool new_run)
{
    {
        std::lock_guard lock(data_mutex_);
        if (on && (new_run || !data_wanted_)) data_waited_ = false;
        if (new_run) data_up_ = false; // the stream of the previous run is dropped
        data_wanted_ = on;
        if (new_run) ++data_generation_;
    }
    data_cv_.notify_all();
}

void Link::wait_for_data()
{
    // The data thread itself (a command sent from a data callback) must not
    // wait for its own connection.
    if (usb() || std::this_thread::get_id() == data_.get_id()) return;
    std::unique_lock lock(data_mutex_);
    if (data_waited_) return;
    // Ends at once when the link closes or breaks: both stop wanting data.
    if (!data_cv_.wait_for(lock, kDataConnectLimit, [&] { return data_up_ || !data_wanted_; }))
        std::fprintf(stderr,
                     "linklib: the data channel of %s is not connected yet; what the program sends "
                     "before it is lost\n",
                     address_text().c_str());
    data_waited_ = true;
}

void Link::reader_loop()
{
    for (;;) {
        epoll_event ev;
        const int ready = ::epoll_wait(epoll_, &ev, 1, kPollMs);
        std::unique_lock lock(mutex_);
        if (closing_) return;
        // A caller that has the stream reads what woke us; then look again
        // (the wait is bounded so that timeouts still expire meanwhile).
        if (ready > 0 && stream_free_.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                               [&] { return closing_ || !stream_taken_; })) {
            if (closing_) return;
            stream_taken_ = true;
            lock.unlock();
            const bool alive = read_stream(false);
            lock.lock();
            give_stream(lock);
            if (!alive) return;
        }
        lock.unlock();
        expire_overdue();
    }
}

bool Link::read_stream(bool wait)
{
    // Waiting, a blocking receive: the reply wakes this thread from it
    // directly. It returns at the receive timeout set on the socket.
    const ssize_t n = ::recv(fd_, rx_.data(), rx_.size(), wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
        parser_.append(rx_.data(), static_cast<std::size_t>(n));
        while (auto f = parser_.next()) handle_reply(parser_.frame_bytes(), f->size);
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A launcher that turns this host away says so with one byte, then closes.
    if (n == 0 && !usb() && parser_.buffered() == 1 && parser_.first_buffered() == wire::kInUse)
        connection_lost(fmt::format("Instrument {} is in use by another program", address_text()));
    else
        connection_lost(lost(n == 0 ? 0 : errno));
    return false;
}

void Link::connection_lost(const std::string& why)
{
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        if (broken_.empty()) broken_ = why;
    }
    // Let go of the instrument now, not when the last handle goes (a USB
    // port is free again for the next open).
    ::shutdown(fd_, SHUT_RDWR);
    fail_all(why);
    want_data(false, false);
}

void Link::expire_overdue()
{
    std::vector<std::pair<Pending, std::string>> expired;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now >= it->second.deadline) {
                std::string why = fmt::format("No reply from instrument {} to command 0x{:02X} within {} s",
                                              address_text(), it->second.code, it->second.timeout_s);
                retired_[it->first] = now;
                expired.emplace_back(std::move(it->second), std::move(why));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!expired.empty()) tag_free_.notify_all();
    for (auto& [p, why] : expired) p.done({}, std::make_exception_ptr(std::runtime_error(why)));
}

void Link::handle_reply(const std::uint8_t* frame, std::size_t size)
{
    const std::uint8_t code = frame[0];
    const std::uint8_t tag = frame[1];
    const std::size_t payload = size - 5;

    // A running device program is what the data channel needs: its start-up
    // announcement, or a features reply with a non-zero application number.
    if (code == wire::kLaunchAck && payload == 1 && frame[4] == 0x01) want_data(true, true);

    Pending p;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(tag);
        if (it == pending_.end()) {
            retired_.erase(tag); // a late reply: its tag is free again
            return;
        }
        p = std::move(it->second);
        pending_.erase(it);
    }
    tag_free_.notify_all();

    if (code == p.code) {
        if (code == protocol::code(protocol::command::features) && payload >= 4)
            want_data(wire::get_u32(frame + 4) != 0, false);
        std::vector<std::uint8_t> reply(frame, frame + size - 1);
        p.done(std::move(reply), nullptr);
        return;
    }
    std::string what;
    if (code == wire::kCommandFailed)
        what = fmt::format("Instrument {} rejected command 0x{:02X}", address_text(), p.code);
    else if (code == wire::kErrorState)
        what = fmt::format("Instrument {} is in its error state and refused command 0x{:02X}", address_text(), p.code);
    else
        what = fmt::format("Instrument {} answered command 0x{:02X} with reply code 0x{:02X}", address_text(), p.code,
                           code);
    p.done({}, std::make_exception_ptr(CmdInvalidResponse(what, p.code, code)));
}

void Link::runner_loop()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(run_mutex_);
            run_cv_.wait(lock, [&] { return run_stop_ || !run_queue_.empty(); });
            if (run_queue_.empty()) {
                run_exited_ = true;
                return;
            }
            fn = std::move(run_queue_.front());
            run_queue_.pop_front();
        }
        run_guarded(fn);
    }
}

int Link::connect_data()
{
    if (!usb()) return tcp_connect(endpoint_.address, endpoint_.data_port, kPollMs * 5);
    try {
        return open_usb_stream(endpoint_, usbport::kDataSocket);
    } catch (const std::exception&) {
        return -1; // the control stream says what became of the port
    }
}

void Link::data_loop()
{
    int fd = -1;
    std::uint64_t connected_generation = 0;
    DataReader& reader = data_reader_;
    auto drop = [&] {
        {
            std::lock_guard lock(data_mutex_);
            data_fd_ = -1;
            data_up_ = false;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
        reader.reset();
    };
    const DataReader::Deliver deliver = [this](std::vector<std::uint8_t>&& message) {
        std::lock_guard cb_lock(data_cb_mutex_);
        if (auto cb = data_cb_) {
            if (!data_with_trailer_) message.resize(message.size() - 4);
            try {
                (*cb)(std::move(message));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "linklib: the data callback threw: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "linklib: the data callback threw\n");
            }
        }
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) break;
        }
        // Over USB the data stream is wanted for as long as the port is held
        // (it belongs to the holder, program or not); over TCP while a device
        // program runs.
        const bool usb_held = usb() && !broken();
        bool wanted;
        std::uint64_t generation;
        {
            std::unique_lock lock(data_mutex_);
            if (fd < 0 && !(usb() ? usb_held : data_wanted_))
                data_cv_.wait_for(lock, std::chrono::milliseconds(kPollMs));
            wanted = usb() ? usb_held : data_wanted_;
            generation = data_generation_;
        }
        // A new program run: its messages come on a new TCP connection. (The
        // USB data stream carries every run's.)
        if (fd >= 0 && generation != connected_generation && !usb()) drop();
        if (fd < 0) {
            if (!wanted) continue;
            fd = connect_data();
            if (fd < 0) {
                // Not listening yet: the device program opens the port during
                // its start-up. Try again until it does.
                std::unique_lock lock(data_mutex_);
                data_cv_.wait_for(lock, std::chrono::milliseconds(kPollMs));
                continue;
            }
            connected_generation = generation;
            {
                std::lock_guard lock(data_mutex_);
                data_up_ = generation == data_generation_;
                data_fd_ = fd;
            }
            data_cv_.notify_all();
        }
        if (usb() && !has_receiver()) {
            // Over USB what nobody receives yet waits in the instrument (the
            // stream is not read), so that a new holder gets what was sent
            // while the port was free, from its first message on.
            std::unique_lock lock(data_mutex_);
            data_cv_.wait_for(lock, std::chrono::milliseconds(kPollMs));
            continue;
        }
        const DataReader::Result r = reader.read(fd, deliver);
        if (r == DataReader::Result::again) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, kPollMs);
            continue;
        }
        if (r == DataReader::Result::out_of_step) {
            std::fprintf(stderr, "linklib: data channel of %s out of step; closing it\n", address_text().c_str());
            drop();
            std::lock_guard lock(data_mutex_);
            if (!usb()) data_wanted_ = false; // over USB a new stream starts at a message
            continue;
        }
        // The device program ended (or dropped us): nothing more comes in
        // this run. Over USB the port dropped this stream: open another.
        drop();
        std::unique_lock lock(data_mutex_);
        if (usb())
            data_cv_.wait_for(lock, std::chrono::milliseconds(kPollMs));
        else if (data_generation_ == connected_generation)
            data_wanted_ = false;
    }
    drop();
}

std::shared_ptr<LinkHandle> shared_link(const Endpoint& endpoint)
{
    std::unique_lock<std::mutex> usb_lock;
    if (endpoint.transport == 0) usb_lock = std::unique_lock(usb_open_mutex);
    {
        std::lock_guard lock(registry_mutex);
        auto it = registry.find(endpoint.name);
        if (it != registry.end()) {
            if (auto h = it->second.lock(); h && !h->link().broken()) return h;
        }
    }
    auto fresh = std::make_shared<LinkHandle>(Link::open(endpoint));
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[endpoint.name];
    if (auto h = slot.lock(); h && !h->link().broken()) return h; // another thread won; ours closes
    slot = fresh;
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.expired())
            it = registry.erase(it);
        else
            ++it;
    }
    return fresh;
}

} // namespace linklib
