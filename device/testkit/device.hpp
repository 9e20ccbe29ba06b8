#pragma once
// A device program under test: Tessiv30App on a fresh emulated instrument,
// run as a child process. The harness plays the launcher (it listens on the
// native control socket, or on the USB endpoint sockets in USB mode) and the
// host (commands, raw bytes, the data channel).
//
// Every Device has its own temporary state directory and its own loopback
// address, so tests may run in parallel. The destructor stops the child
// (SIGTERM, then SIGKILL, by pid), reaps it and removes the directory; if
// the current test failed (or TESSIV_TESTKIT_OUTPUT is set) it prints the
// child's console output. The child is also killed if the thread that
// spawned it ends, so create a Device on the test's own thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tessiv::testkit {

using std::chrono::milliseconds;
using bytes = std::vector<std::uint8_t>;

// A control frame: a reply (or the announcement) as read from the device.
struct Frame {
    std::uint8_t code = 0;
    std::uint8_t tag = 0;
    bytes payload;
    bool trailer_ok = true;
};

// A data-channel message: header word (type, length in words), payload,
// trailer word.
struct DataMessage {
    std::uint8_t type = 0;
    bytes payload;
    bool trailer_ok = true;
};

// A request frame as the host sends it. The extended form carries a 32-bit
// length after the 0xFFFF length field; payloads too long for the short form
// always use it.
bytes make_frame(std::uint8_t code, std::uint8_t tag, std::span<const std::uint8_t> payload = {},
                 bool extended = false);

// Little-endian helpers for payloads.
bytes le32(std::uint32_t value);
std::uint32_t get_le32(std::span<const std::uint8_t> bytes, std::size_t offset = 0);

// One connected byte stream (socket), owned.
class Stream {
public:
    Stream() = default;
    explicit Stream(int fd) : fd_(fd) {}
    ~Stream();
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // Writes every byte; false if the peer is gone.
    bool send(std::span<const std::uint8_t> data);
    // The next reply frame, or nothing if none completed within the timeout.
    std::optional<Frame> read_frame(milliseconds timeout);
    // The next whole data message, or nothing within the timeout.
    std::optional<DataMessage> read_data(milliseconds timeout);
    // True if no byte arrives (and the peer does not close) within the time.
    bool quiet_for(milliseconds time);
    // True once the peer has closed its end, within the timeout.
    bool wait_closed(milliseconds timeout);

private:
    // Reads until at least `count` bytes are buffered; false on timeout or close.
    bool fill(std::size_t count, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bytes buffer_;
    bool eof_ = false;
};

struct Options {
    std::string program;                  // path of Tessiv30App
    std::string transaction_id = "-7";    // argv[1]; negative = native launch
    bool no_arguments = false;            // exec with an empty argv (argument count 0)
    bool usb = false;                     // play the USB gadget instead of the launcher socket
    bool native_too = false;              // with usb: the launcher socket as well (accept_native)
    std::vector<std::pair<std::string, std::string>> conf;   // emulator.conf knobs
    std::vector<std::pair<std::string, std::string>> env;    // extra environment
};

class Device {
public:
    explicit Device(Options options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    bool usb() const { return options_.usb; }

    // Starts the child. False if it could not be started.
    bool spawn();
    // spawn(), accept the control connection and read the announcement.
    bool start(milliseconds timeout = milliseconds(30000));
    // Accepts the device program's (next) control connection: on the native
    // socket, or on the USB control endpoint in USB mode.
    bool accept_control(milliseconds timeout);
    Stream& control() { return control_; }
    const std::optional<Frame>& announcement() const { return announcement_; }

    // Sends a request with the next tag and returns the next frame that comes
    // back (the caller checks its tag).
    std::optional<Frame> command(std::uint8_t code, std::span<const std::uint8_t> payload = {},
                                 milliseconds timeout = milliseconds(10000));
    std::uint8_t last_tag() const { return tag_; }
    std::uint8_t next_tag() { return ++tag_; }
    // Length field of the last frame read from the control stream (what the
    // device's next error stamp carries in its upper 16 bits).
    std::uint16_t last_reply_length() const { return last_length_; }
    bool send_raw(std::span<const std::uint8_t> data) { return control_.send(data); }
    std::optional<Frame> read_reply(milliseconds timeout = milliseconds(10000));

    // Native data channel: a TCP connection to address:59362, retried while
    // refused until the timeout.
    Stream connect_data(milliseconds timeout = milliseconds(10000));
    // USB mode: the device program's connection to the data endpoint.
    Stream accept_usb_data(milliseconds timeout = milliseconds(10000));
    // USB mode with native_too: the program's connection to the launcher socket.
    Stream accept_native(milliseconds timeout = milliseconds(10000));
    // USB mode: what the controller state file says ("configured", "not attached").
    void set_usb_state(std::string_view state);

    // Console output (stdout and stderr) captured so far.
    std::string output() const;
    // Waits until `text` appears in the output at or after offset `from`.
    bool wait_for_output(std::string_view text, milliseconds timeout, std::size_t from = 0) const;
    std::size_t count_output(std::string_view text) const;

    // The exit status (or 128 + signal number) once the child ended within
    // the timeout; all its output has been read by then.
    std::optional<int> wait_exit(milliseconds timeout);
    // SIGTERM, then SIGKILL after a grace period; reaps the child.
    void stop();
    // Stops the program (if it still runs) and starts it again on the same
    // instrument state, as start() does: what a restart of the instrument
    // keeps (disk, flash) is still there. The console output goes on.
    bool restart(milliseconds timeout = milliseconds(30000));

private:
    void reader();
    bool listen_unix(const std::filesystem::path& path, int& fd);
    int accept_on(int listener, milliseconds timeout);

    Options options_;
    std::filesystem::path root_;
    std::string address_;
    pid_t pid_ = -1;
    std::optional<int> status_;

    int native_listener_ = -1;
    int usb_ctrl_listener_ = -1;
    int usb_data_listener_ = -1;
    Stream control_;
    std::optional<Frame> announcement_;
    std::uint8_t tag_ = 0;
    std::uint16_t last_length_ = 0;

    int output_fd_ = -1;
    std::thread reader_;
    std::atomic<bool> reader_stop_{false};
    // Takes what the pipe holds now into output_; false once the output has
    // ended. The caller holds output_mutex_.
    bool drain_output_locked() const;
    mutable std::mutex output_mutex_;
    mutable std::condition_variable output_cv_;
    mutable std::string output_;
    mutable bool output_closed_ = false; // the end of the output has been read
};

// A loopback address (127.b.c.d, never 127.0.0.1) that no other Device of
// this or a parallel test process is using, with TCP 59362 free.
std::string pick_loopback_address();

// Every queued error text, oldest first, read with DoReadErrors until the
// queue is empty; checks each reply's remaining count and terminating NUL
// (failures are reported to the running test).
std::vector<std::string> read_errors(Device& dev);

} // namespace tessiv::testkit
