// The control round trip: DoTime (0x8F, an empty request, a 4-byte reply)
// asked and answered one at a time, against echoes of the same sizes on the
// same machine. The paths take turns trip by trip, so that the machine's
// load (other programs run beside this one) falls on all of them alike; each
// figure is the median of one path's trips in a round, each ratio that median
// over the TCP echo's of the same round.
//
// tcp_echo:  a 5-byte request and a 9-byte answer over loopback TCP to an
//            echo process (blocking recv and send, TCP_NODELAY): the
//            machine's own round trip between two programs, the baseline.
// unix_echo: the same over a Unix-domain stream socket, the kind of stream
//            the device program's control channel is.
// relay_echo: TCP to a relay process that passes the bytes on over a
//            Unix-domain socket to the echo process and back: the least a
//            relayed round trip costs here (two hops each way).
// direct:    DoTime to Tessiv30App over its native socket, this program
//            playing the launcher (device/testkit).
// relay:     DoTime over TCP to tessiv-emulator, which relays the control
//            connection through the native socket to the device program it
//            started: the instrument's whole part of a round trip.
// linklib:   DoTime through linklib (TessivTransport::_command) over the
//            relay of a second instrument: what the PC programs wait for.
//
// Counters: <path>_us (median of the rounds' medians, in microseconds),
// <path>_vs_tcp and <path>_vs_floor (median ratio over the rounds to the TCP
// echo and to the path's floor: the Unix echo for direct, the relayed echo
// for relay and linklib; with _lo and _hi, the lowest and highest round's
// ratio). No relayed path can go below relay_echo; how far that lies above
// the TCP echo depends on the machine and on which paths take turns (alone
// beside the echoes, with CONTROL_BENCH_ONLY, the echoes run warmer), so
// compare vs_tcp only between runs of the same paths; vs_floor moves less.
//
// CONTROL_BENCH_ROUNDS and CONTROL_BENCH_TRIPS (default 15 and 2000) set
// the number of rounds and the trips per path in each.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/testkit/launcher_fixture.hpp"
#include "linklib/linklib.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "testkit/device.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReply = 9; // DoTime's reply: header, u32, trailer

int setting(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Blocking, with a deadline on every receive: a lost reply ends the bench
// instead of hanging it.
void blocking_with_deadline(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void no_delay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool read_exactly(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One DoTime request out and its whole reply in, as a plain client does it.
bool raw_trip(int fd, std::uint8_t tag)
{
    const std::uint8_t request[5] = {0x8F, tag, 0, 0, 0xAA};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request)
        return false;
    std::uint8_t reply[kReply];
    return read_exactly(fd, reply, sizeof reply) && reply[0] == 0x8F && reply[1] == tag && reply[2] == 4 &&
           reply[8] == 0xAA;
}

// Answers every 5-byte request with a 9-byte reply of the same code and tag
// until the peer closes.
void echo(int fd)
{
    std::uint8_t request[5];
    while (read_exactly(fd, request, sizeof request)) {
        const std::uint8_t reply[kReply] = {request[0], request[1], 4, 0, 1, 2, 3, 4, 0xAA};
        if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply)
            return;
    }
}

// A loopback TCP connection: (near, far), both with TCP_NODELAY.
std::pair<int, int> tcp_pair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    const int near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(near, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (near < 0 || far < 0)
        throw std::runtime_error("no loopback TCP connection");
    no_delay(near);
    no_delay(far);
    return {near, far};
}

std::pair<int, int> unix_pair()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("no socket pair");
    return {pair[0], pair[1]};
}

// Passes bytes both ways between two streams, as a relay does (one poll,
// one receive and one send per message), until either side closes.
void relay(int a, int b)
{
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    std::uint8_t buf[4096];
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                ::shutdown(fds[1 - i].fd, SHUT_RDWR);
                return;
            }
        }
    }
}

// Runs `serve` in a child process of its own (as the device program and the
// launcher are processes of their own), which ends when its streams close.
pid_t serve_in_child(const std::function<void()>& serve)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        serve();
        _exit(0);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

// The machine's own round trips: a client end whose far end an echo process
// serves, over TCP, over a Unix-domain socket, or over TCP to a relay process
// that passes the bytes on over a Unix-domain socket to the echo (the shape
// of the launcher's relay).
class Echo {
public:
    enum Kind { tcp, unix_socket, relayed };
    explicit Echo(Kind kind)
    {
        auto [near, far] = kind == unix_socket ? unix_pair() : tcp_pair();
        fds_ = {near, far};
        int echo_fd = far;
        if (kind == relayed) {
            auto [relay_side, echo_side] = unix_pair();
            fds_.push_back(relay_side);
            fds_.push_back(echo_side);
            echo_fd = echo_side;
            children_.push_back(serve_in_child([a = far, b = relay_side] { relay(a, b); }));
        }
        blocking_with_deadline(near);
        children_.push_back(serve_in_child([echo_fd] { echo(echo_fd); }));
    }
    ~Echo()
    {
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        for (pid_t pid : children_)
            ::waitpid(pid, nullptr, 0);
        for (int fd : fds_)
            ::close(fd);
    }
    int fd() const { return fds_[0]; }

private:
    std::vector<int> fds_;
    std::vector<pid_t> children_;
};

// DoTime through linklib; _command is what every client method uses.
class TimeQuery : public TessivTransport {
public:
    explicit TimeQuery(const TessivTransport& t) : TessivTransport(t) {}
    bool trip()
    {
        const std::vector<std::uint8_t> reply = _command(0x8F, {});
        return reply.size() == 8 && reply[0] == 0x8F;
    }
};

// An emulated instrument with the device program running, started by the
// plug-in's client as the PC programs start it. A quiet client never ends
// the program (no exit command when it goes).
struct Instrument {
    e2e::StateDir state;
    e2e::Launcher launcher{state, e2e::free_address()};
    std::unique_ptr<StreamCask::Interface> client;

    explicit Instrument(bool quiet)
    {
        client = quiet ? std::make_unique<StreamCask::Interface>(linklib::connect(launcher.address_text()),
                                                                 StreamCask::Interface::Worker{})
                       : std::make_unique<StreamCask::Interface>(linklib::connect(launcher.address_text()));
        const e2e::Bytes archive = e2e::read_file(TESSIV_ZELAPP);
        client->startDeviceProgram([&](const std::string&) { return archive; });
    }
    ~Instrument()
    {
        client.reset();
        launcher.stop();
    }
};

// The relayed control connection of an instrument whose program a quiet
// client started: once that client's connection has closed, the next host to
// connect is relayed to the program.
int relayed_connection(Instrument& instrument)
{
    instrument.client.reset();
    // Still the old host's until the launcher has seen it go: try again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wire::kControlPort);
        a.sin_addr.s_addr = htonl(instrument.launcher.address());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            no_delay(fd);
            blocking_with_deadline(fd);
            timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (raw_trip(fd, 1)) {
                blocking_with_deadline(fd);
                return fd;
            }
        }
        ::close(fd);
    }
    throw std::runtime_error("the relay never served a new host");
}

struct Path {
    const char* name;
    std::size_t floor; // the echo that bounds this path from below
    std::function<bool()> trip;
    std::vector<double> medians; // one per round, microseconds
};

// Each round's ratio of one path's median to another's.
std::vector<double> ratios(const Path& p, const Path& base)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < p.medians.size() && i < base.medians.size(); ++i)
        r.push_back(p.medians[i] / base.medians[i]);
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One round: `trips` timed round trips of every path, one path after the
// other in a rotating order, so that all of them meet the same moments of the
// machine's load; then each path's median of the round. A few untimed trips
// first.
void measure_round(std::vector<Path>& paths, int trips)
{
    std::vector<std::vector<double>> us(paths.size(), std::vector<double>(static_cast<std::size_t>(trips)));
    for (int t = -20; t < trips; ++t) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const std::size_t i = (static_cast<std::size_t>(t + 20) + k) % paths.size();
            const auto start = Clock::now();
            if (!paths[i].trip())
                throw std::runtime_error(std::string(paths[i].name) + ": no reply");
            if (t >= 0)
                us[i][static_cast<std::size_t>(t)] =
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
        paths[i].medians.push_back(median(std::move(us[i])));
}

// A descriptor owned.
struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

void run_rounds(benchmark::State& state, int trips)
{
    // The echo processes first, while this program has no other threads.
    Echo tcp(Echo::tcp), unix_socket(Echo::unix_socket), relayed_echo(Echo::relayed);

    tessiv::testkit::Options options;
    options.program = TESSIV30APP;
    tessiv::testkit::Device device(options);
    if (!device.start())
        throw std::runtime_error("Tessiv30App did not start");
    const int direct_fd = device.control().fd();
    blocking_with_deadline(direct_fd);

    Instrument relayed(true), linked(false);
    const Socket relay(relayed_connection(relayed));
    TimeQuery linklib(*linked.client);

    std::uint8_t tag = 0;
    auto next_tag = [&] { return tag = static_cast<std::uint8_t>(tag == 255 ? 1 : tag + 1); };
    enum : std::size_t { kTcp, kUnix, kRelayEcho };
    std::vector<Path> paths{
        {"tcp_echo", kTcp, [&] { return raw_trip(tcp.fd(), next_tag()); }, {}},
        {"unix_echo", kUnix, [&] { return raw_trip(unix_socket.fd(), next_tag()); }, {}},
        {"relay_echo", kRelayEcho, [&] { return raw_trip(relayed_echo.fd(), next_tag()); }, {}},
        {"direct", kUnix, [&] { return raw_trip(direct_fd, next_tag()); }, {}},
        {"relay", kRelayEcho, [&] { return raw_trip(relay.fd, next_tag()); }, {}},
        {"linklib", kRelayEcho, [&] { return linklib.trip(); }, {}},
    };
    // CONTROL_BENCH_ONLY=path measures that path (and the echoes) alone,
    // for a profiler.
    if (const char* only = std::getenv("CONTROL_BENCH_ONLY"))
        paths.erase(std::remove_if(paths.begin() + kRelayEcho + 1, paths.end(),
                                   [&](const Path& p) { return p.name != std::string(only); }),
                    paths.end());

    for (auto _ : state)
        measure_round(paths, trips);

    auto find = [&](const char* name) -> const Path* {
        for (const Path& p : paths)
            if (p.name == std::string(name))
                return &p;
        return nullptr;
    };
    const char* floor_names[] = {"tcp_echo", "unix_echo", "relay_echo"};
    std::printf("\n%-11s %10s %8s %12s %9s %12s  %s\n", "path", "median us", "vs tcp", "lo..hi", "vs floor", "lo..hi",
                "floor");
    for (const Path& p : paths) {
        const double us = median(p.medians);
        state.counters[std::string(p.name) + "_us"] = us;
        std::printf("%-11s %10.1f", p.name, us);
        auto column = [&](const Path* base, const std::string& counter) {
            const std::vector<double> r = base ? ratios(p, *base) : std::vector<double>{};
            if (r.empty() || base == &p) {
                std::printf(" %8s %12s", "", "");
                return;
            }
            const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
            const double m = median(r);
            state.counters[std::string(p.name) + "_vs_" + counter] = m;
            state.counters[std::string(p.name) + "_vs_" + counter + "_lo"] = *lo;
            state.counters[std::string(p.name) + "_vs_" + counter + "_hi"] = *hi;
            std::printf(" %8.2f %5.2f..%-5.2f", m, *lo, *hi);
        };
        column(&paths[0], "tcp");
        const Path* floor = find(floor_names[p.floor]);
        column(floor, "floor");
        std::printf("  %s\n", floor && floor != &p ? floor->name : "");
    }
    std::fflush(stdout);
}

void BM_ControlRoundTrip(benchmark::State& state)
{
    try {
        run_rounds(state, setting("CONTROL_BENCH_TRIPS", 2000));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

} // namespace

BENCHMARK(BM_ControlRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(setting("CONTROL_BENCH_ROUNDS", 15));

BENCHMARK_MAIN();
