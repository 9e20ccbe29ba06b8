#pragma once
// The resident program of one emulated instrument: answers discovery and the
// launcher commands, starts the uploaded device program and relays the
// host's control connection to it through DIR/home/root/native_socket, and
// behaves as a rebooting instrument when the program ends with the restart
// status.
//
// One thread, one poll loop. The only child process is the device program,
// ended by its pid when the launcher ends.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "linklib/wire.hpp"
#include "options.hpp"

namespace dockard {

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
        std::vector<std::uint8_t> out;
        bool relay = false; // the host connection relayed to the device program
    };

    bool open_listeners();
    void close_listeners();
    void close_conn(Conn& c);
    void serve_frames(Conn& c);
    void serve_frame(Conn& c, const wire::Frame& f);
    void refuse_failed_command(Conn& c, const wire::Frame& f, const char* what) noexcept;
    void answer_discovery();
    void accept_hosts();
    void read_host(Conn& c);
    void read_native();
    bool flush(int fd, std::vector<std::uint8_t>& out);
    void start_application(Conn& c, std::uint8_t tag);
    void reap_child();
    void stop_child();
    void begin_reboot(const char* why);
    void finish_boot();
    Conn* relay_conn();
    std::string native_socket_path() const;
    void remove_error_queue() const;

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
    std::vector<std::uint8_t> native_out_;
    std::deque<std::unique_ptr<Conn>> hosts_;

    pid_t child_ = -1;
    std::uint8_t launch_tag_ = 0;
    bool announced_ = false; // the device program has said something to the host
    std::uint32_t application_number_ = 0;
};

} // namespace dockard
