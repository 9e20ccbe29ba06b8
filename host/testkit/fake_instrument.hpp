/*
 * Plays the instrument's side of the link, so client code can be tested against scripted answers.
 * Test threads queue their sends, drops and port openings as jobs, and the loop thread runs these
 * in order at the start of its next pass. It then polls the sockets, records each control frame
 * that arrives and writes back what the handler returns. Once the thread runs, it alone uses the
 * descriptors, so they need no lock; the mutex guards the job queue, the handler, the recorded
 * requests and the data-connected flag.
 */
#pragma once
// A small in-test instrument on a random loopback address: the control port
// (59361) answers requests through a handler, the data port (59362) can be
// opened on demand and sends data messages, and the discovery port (59360)
// can answer queries. Everything runs on one thread of its own; the
// destructor stops it and closes every socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "linklib/wire.hpp"

namespace fake {

struct Request {
    std::uint8_t code = 0;
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> payload;
};

// What the handler answers: a reply frame (code, payload) or nothing.
struct Answer {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;
};

// Takes the address and port in host byte order. The caller owns the returned descriptor; -1 means
// the bind failed, which callers looking for a free address take as a cue to try another.
inline int bind_socket(int type, std::uint32_t address, std::uint16_t port)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    // A datagram socket is ready once bound; only a stream socket has to listen.
    if (type == SOCK_STREAM) ::listen(fd, 8);
    return fd;
}

// A loopback address nobody else in this test run is likely to use.
inline std::uint32_t random_loopback()
{
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> d(1, 254);
    // The result is in host byte order: bytes 5, 6 and 7 give 0x7F050607, which is 127.5.6.7.
    // Drawing from 1 to 254 keeps 0 and 255 out of each byte.
    return (127u << 24) | (static_cast<std::uint32_t>(d(rng)) << 16) | (static_cast<std::uint32_t>(d(rng)) << 8) |
           static_cast<std::uint32_t>(d(rng));
}

// The handler runs on the loop thread with the mutex released, so it may call reply(), send_data()
// or drop() itself. Those calls only queue jobs, which run after the answer it returns has been
// written.
class Instrument {
public:
    using Handler = std::function<std::optional<Answer>(const Request&)>;

    // Echoes every request with its own code and an empty payload by default.
    Instrument()
    {
        for (int tries = 0; tries < 50 && control_ < 0; ++tries) {
            address_ = random_loopback();
            control_ = bind_socket(SOCK_STREAM, address_, wire::kControlPort);
        }
        if (control_ < 0) throw std::runtime_error("fake instrument: no free loopback address");
        // Started last, because the loop reads control_ and address_ without a lock.
        thread_ = std::thread([this] { loop(); });
    }
    ~Instrument()
    {
        stop_ = true;
        // The join must come before the closes, as the loop may still be using the descriptors. It
        // waits for the current pass to end, and jobs queued after the last pass never run.
        thread_.join();
        for (int fd : {control_, conn_, data_listen_, data_conn_, udp_})
            if (fd >= 0) ::close(fd);
    }

    std::uint32_t address() const { return address_; }
    std::string address_text() const { return wire::format_ipv4(address_); }

    void set_handler(Handler h)
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(h);
    }

    // Sends raw bytes on the control connection (from the fake's thread).
    void send_control(std::vector<std::uint8_t> bytes)
    {
        post([this, b = std::move(bytes)] { write_all(conn_, b); });
    }
    // With a handler that returns nothing, this lets a test answer late, out of order or with a
    // tag nobody asked for.
    void reply(std::uint8_t code, std::uint8_t tag, std::vector<std::uint8_t> payload)
    {
        send_control(wire::encode_frame(code, tag, payload));
    }
    // Drops the control connection (and the data connection).
    void drop()
    {
        // As a job this runs before the poll set is built, so a closed descriptor is not polled.
        // The -1 makes later writes do nothing; the listening sockets stay open for a reconnect.
        post([this] {
            if (conn_ >= 0) ::close(conn_);
            conn_ = -1;
            if (data_conn_ >= 0) ::close(data_conn_);
            data_conn_ = -1;
        });
    }
    void open_data_port()
    {
        post([this] { data_listen_ = bind_socket(SOCK_STREAM, address_, wire::kDataPort); });
    }
    // Wait for data_connected() first: without a data connection the bytes are silently discarded.
    void send_data(std::vector<std::uint8_t> bytes)
    {
        post([this, b = std::move(bytes)] { write_all(data_conn_, b); });
    }
    // Stays true once a data connection has been accepted, also after drop().
    bool data_connected()
    {
        std::lock_guard lock(mutex_);
        return data_connected_;
    }
    void answer_discovery(wire::DiscoveryAnswer a)
    {
        post([this, a] {
            answer_ = a;
            udp_ = bind_socket(SOCK_DGRAM, address_, wire::kDiscoveryPort);
        });
    }
    int accepted() const { return accepted_; }
    int discovery_queries() const { return queries_; }

    std::vector<Request> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits (up to `deadline`) until `n` requests have arrived.
    bool wait_requests(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        // Counts every request since construction, not just those after this call. Returns false
        // if the deadline passes first.
        return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
    }

    // A data message: header word, payload, trailer.
    static std::vector<std::uint8_t> data_message(std::uint8_t type, std::vector<std::uint8_t> payload)
    {
        // Pads the payload with zeros to whole 32-bit words, since the header counts words: 5
        // bytes become 8, and with type 1 the header is 0x01000002. The count leaves out the
        // header and trailer.
        payload.resize((payload.size() + 3) / 4 * 4);
        std::vector<std::uint8_t> out;
        wire::put_u32(out, static_cast<std::uint32_t>(type) << 24 | static_cast<std::uint32_t>(payload.size() / 4));
        out.insert(out.end(), payload.begin(), payload.end());
        wire::put_u32(out, wire::kDataTrailer);
        return out;
    }

private:
    void post(std::function<void()> fn)
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
    }
    static void write_all(int fd, const std::vector<std::uint8_t>& b)
    {
        std::size_t at = 0;
        while (fd >= 0 && at < b.size()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed peer into an error instead of a SIGPIPE that would end the test process.
            // The socket blocks, so a client that stops reading holds up the whole loop.
            ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    void loop()
    {
        wire::FrameParser parser;
        std::vector<std::uint8_t> buf(1 << 16);
        while (!stop_) {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard lock(mutex_);
                // Taking the jobs out under the lock and running them without it lets a job post
                // another without deadlock.
                jobs.swap(jobs_);
            }
            for (auto& j : jobs) j();
            std::vector<pollfd> fds;
            fds.push_back({control_, POLLIN, 0});
            if (conn_ >= 0) fds.push_back({conn_, POLLIN, 0});
            if (data_listen_ >= 0) fds.push_back({data_listen_, POLLIN, 0});
            if (udp_ >= 0) fds.push_back({udp_, POLLIN, 0});
            // Nothing wakes the poll for a new job or for stop_, so this 10 ms timeout bounds how
            // long an idle loop takes to notice either.
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (auto& p : fds) {
                if (!p.revents) continue;
                if (p.fd == control_) {
                    int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) continue;
                    // A new control connection replaces the old one. The accept came first, so the
                    // two numbers differ and an event still listed for the old descriptor matches
                    // no branch below.
                    if (conn_ >= 0) ::close(conn_);
                    conn_ = fd;
                    // Half a frame left from the old connection would otherwise be joined to the
                    // new stream.
                    parser.clear();
                    ++accepted_;
                } else if (p.fd == data_listen_) {
                    int fd = ::accept4(data_listen_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) continue;
                    data_conn_ = fd;
                    // Set after data_conn_, so a test that sees true can send at once.
                    std::lock_guard lock(mutex_);
                    data_connected_ = true;
                } else if (p.fd == udp_) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    std::uint8_t d[64];
                    ssize_t n = ::recvfrom(udp_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &len);
                    if (n > 0 && wire::decode_query(std::span(d, static_cast<std::size_t>(n)))) {
                        ++queries_;
                        auto bytes = wire::encode(answer_);
                        ::sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                    }
                } else if (p.fd == conn_) {
                    ssize_t n = ::recv(conn_, buf.data(), buf.size(), 0);
                    // Zero is an orderly close by the client, a negative value an error; both end
                    // only this connection.
                    if (n <= 0) {
                        ::close(conn_);
                        conn_ = -1;
                        continue;
                    }
                    parser.append(buf.data(), static_cast<std::size_t>(n));
                    // One read can hold several frames or part of one; an incomplete rest waits in
                    // the parser for the next read.
                    while (auto f = parser.next()) {
                        const std::uint8_t* b = parser.frame_bytes();
                        Request r{f->code, f->tag,
                                  std::vector<std::uint8_t>(b + f->payload_offset,
                                                            b + f->payload_offset + f->payload_length)};
                        Handler h;
                        {
                            std::lock_guard lock(mutex_);
                            // Recorded before the handler runs, so wait_requests() can return
                            // before the answer has been sent.
                            requests_.push_back(r);
                            h = handler_;
                        }
                        cv_.notify_all();
                        std::optional<Answer> a = h ? h(r) : std::optional<Answer>(Answer{r.code, {}});
                        // The tag comes from the request, so a handler cannot change it; a handler
                        // that returns nothing leaves the request unanswered.
                        if (a) write_all(conn_, wire::encode_frame(a->code, r.tag, a->payload));
                    }
                }
            }
        }
    }

    std::uint32_t address_ = 0;
    int control_ = -1, conn_ = -1, data_listen_ = -1, data_conn_ = -1, udp_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> queries_{0};
    wire::DiscoveryAnswer answer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Handler handler_;
    std::vector<Request> requests_;
    std::vector<std::function<void()>> jobs_;
    bool data_connected_ = false;
    std::thread thread_;
};

} // namespace fake
