#pragma once
// One connection to one Ethernet instrument: the control TCP connection with
// tags, reply matching and timeouts, and the data connection that is opened
// once a device program runs. Internal to the library.
//
// Threads per link: a reader (replies, timeouts), a callback runner (the
// callbacks of asynchronous commands, in completion order) and a data reader
// (data-channel messages). All of them keep the link alive through a
// shared_ptr, so the last handle may be dropped on any thread, including
// inside a callback.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linklib {

class Link : public std::enable_shared_from_this<Link> {
public:
    // Completion of one command: the reply (header + payload) or an error.
    using Done = std::function<void(std::vector<std::uint8_t> reply, std::exception_ptr error)>;
    using DataFn = std::function<void(std::vector<std::uint8_t>)>;

    // Connects to the instrument's control port. Throws std::runtime_error.
    static std::shared_ptr<Link> open(std::uint32_t address, std::uint16_t control_port,
                                      std::uint16_t data_port);
    ~Link();

    // Sends a command. `done` runs exactly once: on the reader thread (or the
    // calling thread, for a command that could not be sent) — keep it short;
    // use post() for user callbacks. Returns the tag, 0 if not sent.
    std::uint8_t submit(std::uint8_t code, std::vector<std::uint8_t> payload, unsigned timeout_s, Done done);

    // Runs `fn` on the link's callback thread.
    void post(std::function<void()> fn);

    void set_data_callback(DataFn fn, bool with_trailer);

    // Ends the link: fails waiting commands, stops the threads.
    void close();

    bool broken() const;
    std::uint32_t address() const { return address_; }
    std::string address_text() const;

    // Default reply timeout of a command, in seconds.
    static unsigned default_timeout(std::uint8_t code);

private:
    Link(int fd, std::uint32_t address, std::uint16_t data_port);
    void start_threads();
    void reader_loop();
    void runner_loop();
    void data_loop();
    void handle_reply(const std::uint8_t* frame, std::size_t size);
    void fail_all(const std::string& reason);
    // Whether the data channel should be connected; a new program run drops
    // the connection to the previous one.
    void want_data(bool on, bool new_run);
    std::uint8_t allocate_tag_locked();

    struct Pending {
        std::uint8_t code = 0;
        unsigned timeout_s = 0;
        std::chrono::steady_clock::time_point deadline;
        Done done;
    };

    const int fd_;
    const std::uint32_t address_;
    const std::uint16_t data_port_;

    mutable std::mutex mutex_; // pending_, retired_, broken_, closing_, tags
    std::condition_variable tag_free_;
    std::map<std::uint8_t, Pending> pending_;
    std::map<std::uint8_t, std::chrono::steady_clock::time_point> retired_;
    std::uint8_t next_tag_ = 1;
    bool closing_ = false;
    std::string broken_; // non-empty once the control connection failed

    std::mutex send_mutex_; // one frame at a time on the socket

    std::mutex run_mutex_;
    std::condition_variable run_cv_;
    std::deque<std::function<void()>> run_queue_;
    bool run_stop_ = false;
    bool run_exited_ = false;

    std::mutex data_mutex_;
    std::condition_variable data_cv_;
    bool data_wanted_ = false;
    std::uint64_t data_generation_ = 0; // bumped at every start request

    std::recursive_mutex data_cb_mutex_;
    std::shared_ptr<const DataFn> data_cb_; // shared: a callback may replace itself
    bool data_with_trailer_ = false;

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

// The shared handle of the instrument at `address`: the existing one while it
// lives and works, else a new connection. Throws std::runtime_error.
std::shared_ptr<LinkHandle> shared_link(std::uint32_t address);

} // namespace linklib
