#pragma once
// The resident program of one emulated instrument: answers discovery and the
// launcher commands, starts the uploaded device program and relays the
// host's control connection to it through DIR/home/root/native_socket, and
// behaves as a rebooting instrument when the program ends with the restart
// status.
//
// With the knob usb (tessiv-emulator --usb) it is also the instrument's end
// of an emulated USB cable to this PC (linklib/usb_port.hpp): it answers its
// commands on the PC's USB control stream while no application runs, starts
// the program with the tag of a run command that came over USB as its
// transaction id (0-255), and then relays between the PC's streams and the
// gadget's endpoints DIR/dev/fennick_usb_ctrl|data, which the device program
// connects to. The controller state DIR/sys/class/udc/ci_hdrc.0/state reads
// "configured" while a PC holds the port, otherwise "not attached".
// SIGUSR1 pulls the cable out, SIGUSR2 plugs it in.
//
// One thread, one poll loop. The only child process is the device program,
// ended by its pid when the launcher ends.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "linklib/wire.hpp"
#include "message_relay.hpp"
#include "options.hpp"
#include "outbox.hpp"

namespace dockard {

// One line on the launcher's log (stderr).
void log_line(const std::string& text);

// Whether a receive of `got` bytes into `room` emptied the socket: a short
// one took all there was, so the relay waits for poll (which reports what
// comes next) rather than asking again only to hear "nothing yet".
inline bool drained(ssize_t got, std::size_t room) { return static_cast<std::size_t>(got) < room; }

class Launcher {
public:
    explicit Launcher(Options options);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Prepares the state directory and boots. Throws std::runtime_error.
    void start();
    // Serves until asked to stop (SIGTERM, SIGINT, SIGHUP). Returns the exit
    // status.
    int run();

private:
    using clock = std::chrono::steady_clock;

    enum class Mode { booting, idle, application, off };

    struct Conn {
        int fd = -1;
        wire::FrameParser parser{true};
        Outbox out;
        bool relay = false;  // the host connection relayed to the device program
        bool usb = false;    // the PC's USB control stream (the port's holder)
        HostSession session; // its transfer, selector and uploaded archive
        // Turned away (another program holds the instrument): told so with
        // wire::kInUse after whatever replies it had, then closed once it
        // closes its end or at this time.
        std::optional<clock::time_point> refused_until;
    };
    using AddFd = std::vector<std::pair<int, short>>;

    static constexpr std::size_t kRelayHighWater = 8u << 20; // stop reading the other side past this

    bool open_listeners();
    void close_listeners();
    void close_conn(Conn& c);
    void refuse_in_use(Conn& c);
    void serve_frames(Conn& c);
    void serve_frame(Conn& c, const wire::Frame& f);
    void refuse_failed_command(Conn& c, const wire::Frame& f, const char* what) noexcept;
    void answer_discovery();
    void accept_hosts();
    void read_host(Conn& c);
    void read_native();
    bool flush(int fd, Outbox& out);
    void start_application(Conn& c, std::uint8_t tag);
    void reap_child();
    void stop_child();
    void begin_reboot(const char* why);
    void finish_boot();
    Conn* relay_conn();
    std::string native_socket_path() const;
    void remove_error_queue() const;
    wire::DiscoveryAnswer discovery_answer() const;

    // The emulated USB link (launcher_usb.cpp).
    void usb_start();
    void usb_stop();
    void usb_sync();
    void usb_poll_fds(AddFd& fds) const;
    bool usb_handle(int fd, short revents);
    void usb_refresh_descriptor();
    void usb_open_port();
    void usb_close_port();
    void usb_accept_holder();
    void usb_accept_data();
    void usb_released();
    void usb_detach_endpoints();
    void usb_close_data();
    bool usb_open_endpoints(std::string& why);
    void usb_close_endpoints();
    void usb_accept_endpoint_ctrl();
    void usb_accept_endpoint_data();
    void usb_read_endpoint_ctrl();
    void usb_read_endpoint_data();
    void usb_flush_data();
    void usb_write_gadget_state();
    bool usb_configured() const;
    bool usb_port_up() const;
    Conn* usb_holder();
    void usb_to_endpoint(const std::uint8_t* data, std::size_t n);
    void usb_set_cable(bool in);

    Options options_;
    Identity identity_;
    std::unique_ptr<LauncherCommands> commands_;

    Mode mode_ = Mode::booting;
    clock::time_point boot_at_{};
    std::optional<clock::time_point> reboot_after_flush_;

    int udp_ = -1;
    int tcp_ = -1;
    int native_listen_ = -1;
    int native_ = -1;
    Outbox native_out_;
    std::deque<std::unique_ptr<Conn>> hosts_;

    pid_t child_ = -1;
    std::uint8_t launch_tag_ = 0;
    bool launched_by_usb_ = false;
    bool announced_ = false; // the device program has said something to the host
    std::uint32_t application_number_ = 0;

    // USB, the PC's side of the cable.
    bool usb_enabled_ = false;
    bool usb_plugged_ = false;
    std::filesystem::path usb_dir_;
    int usb_lock_ = -1;
    int usb_ctrl_listen_ = -1;
    int usb_data_listen_ = -1;
    pid_t usb_holder_pid_ = -1;
    int usb_data_ = -1; // the holder's data stream
    MessageRelay usb_data_out_;
    std::vector<std::uint8_t> usb_descriptor_; // as last written; empty while the port is down
    // USB, the gadget's endpoints that the device program connects to.
    int ep_ctrl_listen_ = -1;
    int ep_data_listen_ = -1;
    int ep_ctrl_ = -1;
    int ep_data_ = -1;
    bool ep_ctrl_stale_ = false; // opened for a host that has gone: drained, not relayed
    Outbox ep_ctrl_out_;
    std::string gadget_state_ = "not attached"; // as last written
    std::chrono::steady_clock::time_point usb_retry_at_{};
};

} // namespace dockard
