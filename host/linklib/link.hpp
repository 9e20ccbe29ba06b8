#pragma once
// One connection to one instrument: the control stream with tags, reply
// matching and timeouts, and the data stream. Over Ethernet these are TCP
// connections, the data one opened once a device program runs; over the
// emulated USB link they are the port's two streams (usb_port.hpp), both
// opened with the link, the data one reopened if it breaks while the port
// is held. Internal to the library.
//
// Threads per link: a reader (replies, timeouts), a callback runner (the
// callbacks of asynchronous commands, in completion order) and a data reader
// (data-channel messages). All of them keep the link alive through a
// shared_ptr, so the last handle may be dropped on any thread, including
// inside a callback.
//
// The control stream is read by one thread at a time, whichever holds it: a
// thread waiting in call() reads it itself while no other thread does, and
// the reader thread is not woken by replies meanwhile, so a reply wakes the
// thread that waits for it and no other. Whoever reads completes every
// command whose reply it finds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_reader.hpp"
#include "wire.hpp"

namespace linklib {

// Where an instrument is reached.
struct Endpoint {
    int transport = 1;              // 0 USB, 1 Ethernet
    std::uint32_t address = 0;      // Ethernet: IPv4, host order
    std::uint16_t control_port = 0; // Ethernet
    std::uint16_t data_port = 0;    // Ethernet
    std::filesystem::path port;     // USB: the port's directory
    std::string name;               // in messages and address(): "127.0.0.2", "usb:00001a2b"

    static Endpoint ethernet(std::uint32_t address);
    static Endpoint usb(std::filesystem::path port, std::uint32_t serial);
};

class Link : public std::enable_shared_from_this<Link> {
public:
    // Completion of one command: the reply (header + payload) or an error.
    using Done = std::function<void(std::vector<std::uint8_t> reply, std::exception_ptr error)>;
    using DataFn = std::function<void(std::vector<std::uint8_t>)>;

    // Connects to the instrument's control port (over USB: opens the port,
    // which then belongs to this link). Throws std::runtime_error.
    static std::shared_ptr<Link> open(const Endpoint& endpoint);
    ~Link();

    // Sends a command. `done` runs exactly once: on the thread that reads its
    // reply (the reader thread or one waiting in call()), or on the calling
    // thread for a command that could not be sent — keep it short; use post()
    // for user callbacks. Returns the tag, 0 if not sent.
    std::uint8_t submit(std::uint8_t code, std::vector<std::uint8_t> payload, unsigned timeout_s, Done done);

    // Sends a command and waits for its reply (header + payload), reading
    // the control stream on this thread. Throws what `done` would be given.
    std::vector<std::uint8_t> call(std::uint8_t code, std::vector<std::uint8_t> payload, unsigned timeout_s);

    // Runs `fn` on the link's callback thread.
    void post(std::function<void()> fn);

    void set_data_callback(DataFn fn, bool with_trailer);
    void recycle_data(std::vector<std::uint8_t>&& message) { data_reader_.recycle(std::move(message)); }

    // Ends the link: fails waiting commands, stops the threads.
    void close();

    bool broken() const;
    int transport() const { return endpoint_.transport; }
    const std::string& address_text() const { return endpoint_.name; }

    // Default reply timeout of a command, in seconds.
    static unsigned default_timeout(std::uint8_t code);

private:
    Link(int fd, Endpoint endpoint);
    bool usb() const { return endpoint_.transport == 0; }
    // A new data stream, or -1 while there is none to have yet.
    int connect_data();
    void start_threads();
    void reader_loop();
    void runner_loop();
    void data_loop();
    // Gives the control stream back after read_stream(); `lock` holds mutex_.
    void give_stream(std::unique_lock<std::mutex>& lock);
    // Reads what the control stream holds (with `wait`, waiting up to the
    // poll interval for something) and completes the commands whose replies
    // it finds. Only the thread that has the stream calls it. False once the
    // connection is gone.
    bool read_stream(bool wait);
    void handle_reply(const std::uint8_t* frame, std::size_t size);
    void connection_lost(const std::string& why);
    void expire_overdue();
    // Whether replies wake the reader thread (not while callers read them).
    void reader_watches_replies(bool on);
    void fail_all(const std::string& reason);
    // Why the connection failed, in the user's words (errno, or 0 for a
    // closed connection).
    std::string lost(int error) const;
    // Whether the data channel should be connected; a new program run drops
    // the connection to the previous one.
    void want_data(bool on, bool new_run);
    // Over TCP, the first command after a device program is known to run
    // waits (15 s at most) until the data stream is connected: the program writes
    // nothing to a host that has not connected yet, so an answer on the data
    // channel to an earlier command would be lost.
    void wait_for_data();
    std::uint8_t allocate_tag_locked();
    bool has_receiver();

    struct Pending {
        std::uint8_t code = 0;
        unsigned timeout_s = 0;
        std::chrono::steady_clock::time_point deadline;
        Done done;
    };

    const int fd_;
    const Endpoint endpoint_;

    mutable std::mutex mutex_; // pending_, retired_, broken_, closing_, tags
    std::condition_variable tag_free_;
    std::map<std::uint8_t, Pending> pending_;
    std::map<std::uint8_t, std::chrono::steady_clock::time_point> retired_;
    std::uint8_t next_tag_ = 1;
    bool closing_ = false;
    std::string broken_; // non-empty once the control connection failed

    std::mutex send_mutex_; // one frame at a time on the socket

    // Reading the control stream (under mutex_): whether a thread has it,
    // and how many call()s are waiting; notified when the stream is given
    // back or a call() completes.
    bool stream_taken_ = false;
    int callers_reading_ = 0;
    std::condition_variable stream_free_;
    // Used only by the thread that has the stream.
    wire::FrameParser parser_{false};
    std::vector<std::uint8_t> rx_ = std::vector<std::uint8_t>(65536);
    int epoll_ = -1; // the reader thread waits on it: the control stream's
                     // replies (while no caller reads them) and its end

    std::mutex run_mutex_;
    std::condition_variable run_cv_;
    std::deque<std::function<void()>> run_queue_;
    bool run_stop_ = false;
    bool run_exited_ = false;

    std::mutex data_mutex_;
    std::condition_variable data_cv_;
    bool data_wanted_ = false;
    std::uint64_t data_generation_ = 0; // bumped at every start request
    bool data_up_ = false;              // the data stream of this run is connected
    int data_fd_ = -1;                  // the data thread's connection, shut down by close()
    bool data_waited_ = true;           // a command of this run has waited for it

    std::recursive_mutex data_cb_mutex_;
    std::shared_ptr<const DataFn> data_cb_; // shared: a callback may replace itself
    bool data_with_trailer_ = false;

    DataReader data_reader_; // the data thread's, but for recycle()

    std::thread reader_, runner_, data_;
};

// What transports hold: closes the link when the last handle goes.
class LinkHandle {
public:
    explicit LinkHandle(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    ~LinkHandle() { link_->close(); }
    LinkHandle(const LinkHandle&) = delete;
    LinkHandle& operator=(const LinkHandle&) = delete;
    Link& link() const { return *link_; }

private:
    std::shared_ptr<Link> link_;
};

// The shared handle of an instrument: the existing one while it lives and
// works, else a new connection. Throws std::runtime_error.
std::shared_ptr<LinkHandle> shared_link(const Endpoint& endpoint);

} // namespace linklib
