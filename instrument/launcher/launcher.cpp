#include "launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "emulator/config.hpp"
#include "emulator/state.hpp"
#include "linklib/dead_peer.hpp"
#include "zelapp.hpp"

namespace dockard {

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t stop_requested = 0;
// Where the last SIGUSR1 (out) or SIGUSR2 (in) wants the USB cable.
enum : int { kCableNoRequest = -1, kCableOut = 0, kCableIn = 1 };
volatile std::sig_atomic_t cable_request = kCableNoRequest;

// Set when a child may have ended, so that the loop asks waitpid only then
// (the signal also cuts the loop's poll short).
volatile std::sig_atomic_t child_signalled = 0;

void on_stop_signal(int) { stop_requested = 1; }
void on_child_signal(int) { child_signalled = 1; }
void on_cable_signal(int signal) { cable_request = signal == SIGUSR2 ? kCableIn : kCableOut; }

constexpr int kRestartStatus = 10; // the device program's "restart the instrument"

void log(const std::string& text) { log_line(text); }

int bind_inet(int type, std::uint32_t address, std::uint16_t port)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || (type == SOCK_STREAM && ::listen(fd, 8) < 0)) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

void log_line(const std::string& text)
{
    std::fprintf(stderr, "tessiv-emulator: %s\n", text.c_str());
    std::fflush(stderr);
}

Launcher::Launcher(Options options) : options_(std::move(options)) {}

Launcher::~Launcher()
{
    stop_child();
    usb_stop();
    for (auto& c : hosts_)
        close_fd(c->fd);
    close_fd(native_);
    close_listeners();
}

std::string Launcher::native_socket_path() const
{
    return emu::StateDir(options_.state).path("/home/root/native_socket").string();
}

void Launcher::start()
{
    const emu::StateDir state(options_.state);
    fs::create_directories(state.root());
    // Started again: an instrument that was powered off is switched on.
    std::error_code ec;
    fs::remove(state.powered_off_file(), ec);
    write_knobs(state.conf_file(), options_.knobs);
    emu::Config config = emu::Config::load(state.conf_file());
    identity_.serial = static_cast<std::uint32_t>(config.hex("serial"));
    identity_.model = options_.model;
    identity_.address = options_.address;
    usb_enabled_ = !config.is("usb", "off");
    usb_plugged_ = config.is("usb", "plugged");
    // The flash's factory calibration as the knobs have it (none with
    // calibration = blank), as the instrument itself would write it.
    emu::StateDefaults defaults{identity_.serial, identity_.address};
    defaults.calibration = emu::calibration_kind(config.text("calibration"));
    defaults.adc_full_scale_dbm = config.real("adc_full_scale_dbm");
    emu::create_state_defaults(state, defaults);
    // A queue left by a program that was killed outright belongs to an
    // instrument that has since been switched off.
    remove_error_queue();
    commands_ = std::make_unique<LauncherCommands>(state.root(), identity_);

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction child {};
    child.sa_handler = on_child_signal;
    child.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&child.sa_mask);
    ::sigaction(SIGCHLD, &child, nullptr);
    struct sigaction cable {};
    cable.sa_handler = on_cable_signal;
    sigemptyset(&cable.sa_mask);
    ::sigaction(SIGUSR1, &cable, nullptr);
    ::sigaction(SIGUSR2, &cable, nullptr);

    emu::reset_volatile_state(state);
    // No USB host has configured the gadget yet (nor one a killed launcher left).
    emu::write_usb_state(state, gadget_state_ = "not attached");
    usb_start();
    if (!open_listeners())
        throw std::runtime_error(
            fmt::format("cannot listen on {}: {}", wire::format_ipv4(options_.address), std::strerror(errno)));
    mode_ = Mode::idle;
    std::printf("Emulated %s instrument, serial %06X, state directory %s\n", identity_.model.c_str(), identity_.serial,
                state.root().c_str());
    std::printf(
        "  discovery: UDP %s:%u\n  control:   TCP %s:%u\n  data:      TCP %s:%u (while the device program runs)\n",
        wire::format_ipv4(options_.address).c_str(), wire::kDiscoveryPort, wire::format_ipv4(options_.address).c_str(),
        wire::kControlPort, wire::format_ipv4(options_.address).c_str(), wire::kDataPort);
    if (usb_enabled_)
        std::printf("  USB port:  %s (cable %s; kill -USR1 %d pulls it out, kill -USR2 %d plugs it in)\n",
                    usb_dir_.c_str(), usb_plugged_ ? "in" : "out", static_cast<int>(::getpid()),
                    static_cast<int>(::getpid()));
    std::fflush(stdout);
    usb_sync();
}

bool Launcher::open_listeners()
{
    udp_ = bind_inet(SOCK_DGRAM, options_.address, wire::kDiscoveryPort);
    if (udp_ < 0)
        return false;
    tcp_ = bind_inet(SOCK_STREAM, options_.address, wire::kControlPort);
    if (tcp_ < 0) {
        int e = errno;
        close_fd(udp_);
        errno = e;
        return false;
    }
    return true;
}

void Launcher::close_listeners()
{
    close_fd(udp_);
    close_fd(tcp_);
    if (native_listen_ >= 0) {
        close_fd(native_listen_);
        ::unlink(native_socket_path().c_str());
    }
}

void Launcher::close_conn(Conn& c)
{
    const bool holder = c.usb && c.fd >= 0;
    close_fd(c.fd);
    if (holder)
        usb_released();
}

Launcher::Conn* Launcher::relay_conn()
{
    for (auto& c : hosts_)
        if (c->relay && !c->usb && c->fd >= 0)
            return c.get();
    return nullptr;
}

void Launcher::refuse_in_use(Conn& c)
{
    if (c.refused_until)
        return;
    c.relay = false;
    c.parser.clear();
    c.session.reset();
    c.out.push_back(wire::kInUse);
    c.refused_until = clock::now() + std::chrono::seconds(5);
}

bool Launcher::flush(int fd, Outbox& out)
{
    while (!out.empty()) {
        if (out.send(fd) < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    return true;
}

void Launcher::answer_discovery()
{
    std::uint8_t buf[512];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return;
        if (!wire::decode_query(std::span(buf, static_cast<std::size_t>(n))))
            continue;
        // Only loopback peers (and, on a test's lab network, its own /24):
        // the emulated instrument is not on any other network.
        if (!accepts_peer(options_, ntohl(from.sin_addr.s_addr)))
            continue;
        auto bytes = wire::encode(discovery_answer());
        ::sendto(udp_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    }
}

wire::DiscoveryAnswer Launcher::discovery_answer() const
{
    wire::DiscoveryAnswer a;
    a.serial = identity_.serial;
    const bool running = mode_ == Mode::application;
    a.flags = running ? wire::kAnswerApplicationRunning : 0;
    a.application = running ? application_number_ : 0;
    wire::set_text(a.model, identity_.model);
    wire::set_text(a.friendly_name, commands_->friendly_name());
    return a;
}

void Launcher::accept_hosts()
{
    for (;;) {
        int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        wire::notice_dead_peers(fd); // a host whose cable was pulled must not hold the instrument
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        if (mode_ == Mode::application && relay_conn()) {
            // The device program serves one host at a time.
            refuse_in_use(*c);
        } else if (mode_ == Mode::application) {
            c->relay = true; // the next host of a running program
        }
        hosts_.push_back(std::move(c));
    }
}

void Launcher::serve_frames(Conn& c)
{
    while (c.fd >= 0 && !c.relay && !c.refused_until && !reboot_after_flush_) {
        auto f = c.parser.next();
        if (!f)
            return;
        // One barrier per command: whatever a request makes the code below
        // throw, that request is refused and the launcher goes on serving
        // this host and every other one.
        try {
            serve_frame(c, *f);
        } catch (const std::exception& e) {
            refuse_failed_command(c, *f, e.what());
        } catch (...) {
            refuse_failed_command(c, *f, "unknown exception");
        }
    }
}

void Launcher::serve_frame(Conn& c, const wire::Frame& f)
{
    const std::uint8_t* b = c.parser.frame_bytes();
    Reply r = commands_->handle(f.code, std::span(b + f.payload_offset, f.payload_length), c.session);
    if (r.accepted && r.action == Action::run_application) {
        start_application(c, f.tag);
        return;
    }
    auto frame = wire::encode_frame(r.accepted ? f.code : wire::kCommandFailed, f.tag, r.payload);
    c.out.insert(c.out.end(), frame.begin(), frame.end());
    if (r.accepted && f.code == 0x67)
        usb_refresh_descriptor(); // the friendly name
    if (r.accepted && r.action == Action::restart) {
        log(fmt::format("command 0x{:02X}: restarting", f.code));
        reboot_after_flush_ = clock::now() + std::chrono::seconds(1);
    }
}

void Launcher::refuse_failed_command(Conn& c, const wire::Frame& f, const char* what) noexcept
{
    try {
        log(fmt::format("command 0x{:02X} failed: {}; refused", f.code, what));
        // A transfer or selector the command was changing is in an unknown
        // state: the host starts it again.
        c.session.reset();
        // Once the connection is handed to the device program, the program
        // answers.
        if (c.relay)
            return;
        auto frame = wire::encode_frame(wire::kCommandFailed, f.tag, {});
        c.out.insert(c.out.end(), frame.begin(), frame.end());
    } catch (...) {
        // Out of memory even for the refusal: this host loses its connection,
        // the others are served.
        close_conn(c);
    }
}

void Launcher::read_host(Conn& c)
{
    std::uint8_t buf[65536];
    for (;;) {
        if (c.relay && (c.usb ? ep_ctrl_out_.size() : native_out_.size()) > kRelayHighWater)
            return;
        // Relayed to the device program: straight into what is sent on.
        const bool to_native = c.relay && !c.usb;
        std::size_t room = sizeof buf;
        ssize_t n = to_native ? native_out_.receive(c.fd, sizeof buf, &room) : ::recv(c.fd, buf, room, MSG_DONTWAIT);
        if (n > 0) {
            if (c.relay && c.usb)
                usb_to_endpoint(buf, static_cast<std::size_t>(n));
            else if (!to_native && !c.refused_until) // what a refused host still sends is dropped
                c.parser.append(buf, static_cast<std::size_t>(n));
            if (drained(n, room))
                break;
            continue;
        }
        if (n < 0 && (errno == EINTR))
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The host went away (for the USB holder: the port is released).
        const bool was_relay = c.relay && !c.usb;
        close_conn(c);
        if (was_relay && native_ >= 0) {
            // The device program sees its peer close and connects again.
            close_fd(native_);
            native_out_.clear();
        }
        return;
    }
    if (!c.relay)
        serve_frames(c);
}

void Launcher::read_native()
{
    Conn* r = relay_conn();
    std::uint8_t buf[65536];
    for (;;) {
        if (r && r->out.size() > kRelayHighWater)
            return;
        ssize_t n = ::recv(native_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            announced_ = true;
            if (r)
                r->out.insert(r->out.end(), buf, buf + n); // without a host the bytes have nowhere to go
            if (drained(n, sizeof buf))
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close_fd(native_);
        native_out_.clear();
        return;
    }
}

void Launcher::start_application(Conn& c, std::uint8_t tag)
{
    auto refuse = [&](const std::string& why) {
        log("cannot run the application: " + why);
        auto frame = wire::encode_frame(wire::kCommandFailed, tag, {});
        c.out.insert(c.out.end(), frame.begin(), frame.end());
    };
    // Over the network the transaction id is the tag negated; 0 has no
    // negation. Over USB it is the tag itself.
    if (tag == 0 && !c.usb)
        return refuse("a run request with tag 0 has no network transaction id");
    const auto* archive = commands_->application();
    if (!archive)
        return refuse("no archive");
    const emu::StateDir state(options_.state);
    const fs::path app_dir = state.path("/home/app");
    std::error_code ec;
    fs::remove_all(app_dir, ec);
    fs::create_directories(app_dir, ec);
    if (ec)
        return refuse(fmt::format("cannot prepare {}: {}", app_dir.string(), ec.message()));
    if (auto bad = zelapp::extract(*archive, app_dir))
        return refuse(*bad);
    const fs::path program = app_dir / zelapp::kProgramName;
    if (auto h = zelapp::read_header(*archive))
        application_number_ = h->application;

    // The relay socket must exist before the program looks for it.
    const std::string sock = native_socket_path();
    sockaddr_un sun{};
    if (sock.size() >= sizeof sun.sun_path)
        return refuse(fmt::format("socket path too long: {}", sock));
    fs::create_directories(fs::path(sock).parent_path(), ec);
    ::unlink(sock.c_str());
    native_listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, sock.c_str(), sock.size() + 1);
    if (native_listen_ < 0 || ::bind(native_listen_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0 ||
        ::listen(native_listen_, 4) < 0) {
        std::string why = std::strerror(errno);
        close_fd(native_listen_);
        return refuse(fmt::format("cannot listen on {}: {}", sock, why));
    }
    // And the gadget's endpoints, for a program that serves the USB host.
    if (std::string why; usb_enabled_ && !usb_open_endpoints(why)) {
        close_fd(native_listen_);
        ::unlink(sock.c_str());
        return refuse(why);
    }

    const std::string tid = std::to_string(c.usb ? static_cast<int>(tag) : -static_cast<int>(tag));
    const std::string root = state.root().string();
    const std::string address = wire::format_ipv4(options_.address);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        close_fd(native_listen_);
        ::unlink(sock.c_str());
        usb_close_endpoints();
        return refuse(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        // The program must not outlive its instrument.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            _exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
            ::sigaction(s, &dfl, nullptr);
        if (::chdir(app_dir.c_str()) != 0)
            _exit(127);
        ::setenv("TESSIV_ROOT", root.c_str(), 1);
        ::setenv("TESSIV_ADDRESS", address.c_str(), 1);
        const char* argv[] = {zelapp::kProgramName, tid.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        std::fprintf(stderr, "tessiv-emulator: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    child_ = pid;
    launch_tag_ = tag;
    launched_by_usb_ = c.usb;
    announced_ = false;
    mode_ = Mode::application;
    log(fmt::format("started {} {} (pid {})", program.string(), tid, pid));

    // This host's connection now belongs to the device program; the other
    // network hosts are dropped. Bytes a host sent after 0x66 go on to it.
    // The USB host, wherever the run command came from, is now served by
    // the program too.
    for (auto& h : hosts_) {
        if (h.get() != &c && !h->usb) {
            // Told, after the replies they already have, that another
            // program now holds the instrument.
            if (h->fd >= 0)
                refuse_in_use(*h);
            continue;
        }
        if (h->fd < 0)
            continue;
        h->relay = true;
        auto rest = h->parser.take_rest();
        if (h->usb)
            usb_to_endpoint(rest.data(), rest.size());
        else
            native_out_.insert(native_out_.end(), rest.begin(), rest.end());
    }
    usb_refresh_descriptor();
}

void Launcher::reap_child()
{
    if (child_ < 0)
        return;
    int status = 0;
    pid_t r = ::waitpid(child_, &status, WNOHANG);
    if (r != child_)
        return;
    child_ = -1;
    const bool restart = WIFEXITED(status) && WEXITSTATUS(status) == kRestartStatus;
    log(WIFEXITED(status) ? fmt::format("device program ended with status {}", WEXITSTATUS(status))
                          : fmt::format("device program ended by signal {}", WTERMSIG(status)));
    Conn* r_conn = launched_by_usb_ ? usb_holder() : relay_conn();
    if (r_conn && !announced_) {
        // It never answered the run command: the host hears that it failed.
        auto frame = wire::encode_frame(wire::kCommandFailed, launch_tag_, {});
        r_conn->out.insert(r_conn->out.end(), frame.begin(), frame.end());
        flush(r_conn->fd, r_conn->out);
    }
    close_fd(native_);
    native_out_.clear();
    if (native_listen_ >= 0) {
        close_fd(native_listen_);
        ::unlink(native_socket_path().c_str());
    }
    // What the program still wrote to the USB host (over USB it answers
    // DoReset and DoAppExit before it ends) goes out before the host is let go.
    if (ep_ctrl_ >= 0)
        usb_read_endpoint_ctrl();
    if (Conn* holder = usb_holder(); holder && !holder->out.empty())
        flush(holder->fd, holder->out);
    usb_close_endpoints();
    // The program removes its queue on its way out, unless it was killed.
    remove_error_queue();
    if (restart) {
        begin_reboot("the device program restarts the instrument");
        return;
    }
    // Any other end leaves the instrument to the launcher.
    mode_ = Mode::idle;
    commands_->reset(true);
    for (auto& h : hosts_) {
        h->relay = false;
        h->parser.clear();
        h->session.reset();
    }
    usb_refresh_descriptor();
}

void Launcher::stop_child()
{
    if (child_ < 0)
        return;
    ::kill(child_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(child_, nullptr, WNOHANG) == child_) {
            child_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
}

void Launcher::begin_reboot(const char* why)
{
    log(fmt::format("{}; booting in {} ms", why, options_.boot_delay_ms));
    reboot_after_flush_.reset();
    stop_child();
    // The USB device leaves the bus first: a PC that sees its connection
    // drop no longer finds the port of the instrument that is going.
    usb_close_port();
    for (auto& c : hosts_)
        close_conn(*c);
    hosts_.clear();
    close_fd(native_);
    native_out_.clear();
    close_listeners();
    commands_->reset();
    mode_ = Mode::booting;
    boot_at_ = clock::now() + std::chrono::milliseconds(options_.boot_delay_ms);
}

void Launcher::finish_boot()
{
    const emu::StateDir state(options_.state);
    if (fs::exists(state.powered_off_file())) {
        log("the instrument is powered off; start tessiv-emulator again to switch it on");
        mode_ = Mode::off;
        return;
    }
    try {
        emu::reset_volatile_state(state);
        emu::write_usb_state(state, gadget_state_ = "not attached");
    } catch (const std::exception& e) {
        log(e.what());
    }
    if (!open_listeners()) {
        boot_at_ = clock::now() + std::chrono::milliseconds(500); // the port is busy: try again
        return;
    }
    mode_ = Mode::idle;
    log("booted");
}

int Launcher::run()
{
    std::vector<pollfd> fds;
    std::vector<Conn*> who;
    AddFd usb_fds;
    while (!stop_requested) {
        // The latest signal says where the cable should be (none is lost
        // between two looks).
        if (const int want = cable_request; want != kCableNoRequest) {
            if (!usb_enabled_)
                cable_request = kCableNoRequest; // said once, below
            if (!usb_enabled_ || (want == kCableIn) != usb_plugged_)
                usb_set_cable(want == kCableIn);
        }
        fds.clear();
        who.clear();
        auto add = [&](int fd, short events, Conn* c) {
            fds.push_back(pollfd{fd, events, 0});
            who.push_back(c);
        };
        if (udp_ >= 0)
            add(udp_, POLLIN, nullptr);
        if (tcp_ >= 0)
            add(tcp_, POLLIN, nullptr);
        if (native_listen_ >= 0)
            add(native_listen_, POLLIN, nullptr);
        if (native_ >= 0) {
            Conn* r = relay_conn();
            short ev = 0;
            if (!r || r->out.size() <= kRelayHighWater)
                ev |= POLLIN;
            if (!native_out_.empty())
                ev |= POLLOUT;
            add(native_, ev, nullptr);
        }
        for (auto& c : hosts_) {
            if (c->fd < 0)
                continue;
            short ev = 0;
            if (!(c->relay && (c->usb ? ep_ctrl_out_.size() : native_out_.size()) > kRelayHighWater))
                ev |= POLLIN;
            if (!c->out.empty())
                ev |= POLLOUT;
            add(c->fd, ev, c.get());
        }
        usb_fds.clear();
        usb_poll_fds(usb_fds);
        for (auto [fd, ev] : usb_fds)
            add(fd, ev, nullptr);
        int rc = ::poll(fds.data(), fds.size(), 50);
        if (rc < 0 && errno != EINTR)
            throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
        for (std::size_t i = 0; rc > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int fd = fds[i].fd;
            if (fd == udp_) {
                answer_discovery();
            } else if (fd == tcp_) {
                accept_hosts();
            } else if (fd == native_listen_) {
                int n = ::accept4(native_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (n >= 0) {
                    close_fd(native_); // a newer connection replaces an older one
                    native_ = n;
                }
            } else if (fd == native_) {
                if (fds[i].revents & POLLOUT) {
                    if (!flush(native_, native_out_)) {
                        close_fd(native_);
                        native_out_.clear();
                        continue;
                    }
                }
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    read_native();
            } else if (!who[i] && usb_handle(fd, fds[i].revents)) {
                // the USB link's
            } else if (Conn* c = who[i]; c && c->fd == fd) {
                if (fds[i].revents & POLLOUT) {
                    if (!flush(c->fd, c->out)) {
                        close_conn(*c);
                        continue;
                    }
                }
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    read_host(*c);
            }
        }
        // Forward what arrived from the relayed host while no program was connected.
        if (native_ >= 0 && !native_out_.empty()) {
            if (!flush(native_, native_out_)) {
                close_fd(native_);
                native_out_.clear();
            }
        }
        for (auto& c : hosts_)
            if (c->fd >= 0 && !c->out.empty() && !flush(c->fd, c->out))
                close_conn(*c);
        for (auto& c : hosts_) {
            if (c->fd < 0 || !c->refused_until)
                continue;
            // Told: the host hears the end of the stream, and closes its own.
            if (c->out.empty())
                ::shutdown(c->fd, SHUT_WR);
            if (clock::now() >= *c->refused_until)
                close_conn(*c);
        }
        std::erase_if(hosts_, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });

        if (child_signalled) {
            child_signalled = 0;
            reap_child();
        }
        if (reboot_after_flush_) {
            bool flushed = true;
            for (auto& c : hosts_)
                flushed = flushed && c->out.empty();
            if (flushed || clock::now() >= *reboot_after_flush_)
                begin_reboot("restart requested");
        }
        if (mode_ == Mode::booting && clock::now() >= boot_at_)
            finish_boot();
        usb_sync();
    }
    log("stopping");
    stop_child();
    usb_stop();
    // Switching the instrument off clears its kernel memory, error queue included.
    remove_error_queue();
    return 0;
}

void Launcher::remove_error_queue() const { ::mq_unlink(emu::error_queue_name(options_.state).c_str()); }

} // namespace dockard
