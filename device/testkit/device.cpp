/*
 * Runs a program as a child process on its own temporary directory and loopback address, and talks
 * to it over Unix and TCP sockets. The Device constructor sets up the directory and the listeners
 * before spawn() forks, so the child's connections queue in the kernel until accept_on() takes
 * them. Replies pass through Stream, which buffers raw bytes until a whole frame is there. The
 * child's stdout and stderr share one pipe, which the reader thread and the output queries both
 * drain under output_mutex_. wait_exit() reaps the child and keeps its status; stop(), restart()
 * and the destructor build on it.
 */
#include "testkit/device.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <mqueue.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator/state.hpp"

// POSIX leaves this declaration to the program; spawn() filters the list into the child's
// environment.
extern char** environ;

namespace tessiv::testkit {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// The port is the same for every Device, so only the loopback address keeps parallel ones apart.
constexpr std::uint16_t kDataPort = 59362;
constexpr std::size_t kOutputLimit = 16 << 20;   // a chatty child must not eat the test's memory

// Clamped at 0 because poll() takes a negative timeout as "wait forever"; the upper cap keeps the
// count within an int.
int remaining_ms(clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

bool port_free(const std::string& address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int on = 1;
    // Without this, connections of an earlier test still in TIME_WAIT on the address would make
    // bind() fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDataPort);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}


// An ofstream does not create directories, so the parent is made first. An existing file is
// replaced.
void write_text(const fs::path& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace

// Layout: code, tag, 16-bit little-endian length, payload, 0xAA. A 3-byte payload has the length
// bytes 03 00 and makes a frame of 8 bytes.
bytes make_frame(std::uint8_t code, std::uint8_t tag, std::span<const std::uint8_t> payload, bool extended)
{
    bytes frame{code, tag};
    // 0xFFFF in the short field marks the extended form, so 65534 bytes is the longest short
    // payload; one of 65535 bytes is sent as FF FF, then FF FF 00 00.
    if (extended || payload.size() >= 0xFFFF) {
        frame.push_back(0xFF);
        frame.push_back(0xFF);
        auto length = le32(std::uint32_t(payload.size()));
        frame.insert(frame.end(), length.begin(), length.end());
    } else {
        frame.push_back(std::uint8_t(payload.size()));
        frame.push_back(std::uint8_t(payload.size() >> 8));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(0xAA);
    return frame;
}

// Low byte first: 0x11223344 becomes 44 33 22 11.
bytes le32(std::uint32_t value)
{
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

// Gives 0 when fewer than four bytes follow the offset, so a caller that must tell this from a
// real zero checks the size itself.
std::uint32_t get_le32(std::span<const std::uint8_t> data, std::size_t offset)
{
    if (data.size() < offset + 4)
        return 0;
    return std::uint32_t(data[offset]) | (std::uint32_t(data[offset + 1]) << 8) |
           (std::uint32_t(data[offset + 2]) << 16) | (std::uint32_t(data[offset + 3]) << 24);
}

// Example: pid 12345 gives b = 1 + 95 = 96 and c = 49, so the first address tried is 127.96.49.2.
// A taken address costs one attempt, and the next has another last octet.
std::string pick_loopback_address()
{
    // Shared by all threads of the process, so two Devices created at the same time draw different
    // numbers.
    static std::atomic<unsigned> counter{0};
    const unsigned pid = unsigned(getpid());
    for (int attempt = 0; attempt < 200; ++attempt) {
        unsigned n = counter++;
        // pid picks the upper octets, the counter the last one: parallel test
        // processes land on different addresses.
        unsigned b = 1 + pid % 250;
        unsigned c = (pid / 250) % 256;
        unsigned d = 2 + n % 250;
        std::string address = "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
        if (port_free(address))
            return address;
    }
    // The second octet in the loop is at least 1, so this fallback is outside the range tried
    // above.
    return "127.0.0.2";
}

// --- Stream ---------------------------------------------------------------

Stream::~Stream() { close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), eof_(other.eof_)
{
}

Stream& Stream::operator=(Stream&& other) noexcept
{
    // Moving a stream onto itself must not reach close(), which would drop its own descriptor and
    // buffered bytes.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        eof_ = other.eof_;
    }
    return *this;
}

// Puts the stream back into its default state, so it may be called repeatedly and the object can
// be assigned again.
void Stream::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    eof_ = false;
}

bool Stream::send(std::span<const std::uint8_t> data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return; SIGPIPE would otherwise end the test process.
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += std::size_t(n);
    }
    return true;
}

// Bytes beyond `count` stay in buffer_ for the next read, and so do those that came before a
// timeout. Data already buffered still satisfies a call after the peer has closed.
bool Stream::fill(std::size_t count, clock::time_point deadline)
{
    while (buffer_.size() < count) {
        if (fd_ < 0 || eof_)
            return false;
        // The time left is worked out anew each round, so a peer that sends byte by byte cannot
        // stretch the timeout. With no time left the socket is still polled once.
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        std::uint8_t chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A receive error counts as the end of the stream too, so a connection reset also sets
        // eof_.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    return true;
}

// Nothing is removed from buffer_ until the whole frame is there: after a timeout halfway, a later
// call starts again at the same header.
std::optional<Frame> Stream::read_frame(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    if (!fill(4, deadline))
        return std::nullopt;
    // Little-endian: the bytes 05 01 mean 0x0105 = 261, so the frame takes 4 + 261 + 1 = 266
    // bytes.
    std::size_t length = buffer_[2] | (buffer_[3] << 8);
    if (!fill(4 + length + 1, deadline))
        return std::nullopt;
    Frame frame;
    frame.code = buffer_[0];
    frame.tag = buffer_[1];
    frame.payload.assign(buffer_.begin() + 4, buffer_.begin() + 4 + std::ptrdiff_t(length));
    // A wrong trailer does not reject the frame; it is consumed and the flag leaves the judgement
    // to the caller.
    frame.trailer_ok = buffer_[4 + length] == 0xAA;
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(4 + length + 1));
    return frame;
}

std::optional<DataMessage> Stream::read_data(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    if (!fill(4, deadline))
        return std::nullopt;
    // The top byte is the type and the low 24 bits count 32-bit words: 0x02000003 is type 2 with
    // 12 payload bytes, 20 bytes with header and trailer.
    std::uint32_t header = get_le32(buffer_);
    std::size_t length = std::size_t(header & 0xFFFFFF) * 4;
    if (!fill(4 + length + 4, deadline))
        return std::nullopt;
    DataMessage message;
    message.type = std::uint8_t(header >> 24);
    message.payload.assign(buffer_.begin() + 4, buffer_.begin() + 4 + std::ptrdiff_t(length));
    message.trailer_ok = get_le32(buffer_, 4 + length) == 0x55AA55AA;
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(4 + length + 4));
    return message;
}

bool Stream::quiet_for(milliseconds time)
{
    // Bytes that arrived with an earlier read already break the silence.
    if (!buffer_.empty())
        return false;
    // fill() fails on a timeout and on a close alike; eof_ tells the two apart.
    return !fill(1, clock::now() + time) && !eof_;
}

bool Stream::wait_closed(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (!eof_) {
        std::size_t have = buffer_.size();
        // Asking for one byte more than is held forces a real read each round. What the peer sent
        // before closing stays in buffer_ and can still be read as frames.
        if (!fill(have + 1, deadline) && !eof_)
            return false;
    }
    return true;
}

// --- Device ---------------------------------------------------------------

Device::Device(Options options) : options_(std::move(options))
{
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp() overwrites the X's in place, so the pattern must be a writable string.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessiv-dev-XXXXXX";
    if (char* made = mkdtemp(pattern.data())) {
        std::error_code ignored;
        // Resolves symbolic links in the temporary path. On an error the result is empty, and the
        // path as made is used.
        root_ = fs::canonical(made, ignored);
        if (root_.empty())
            root_ = made;
    }
    address_ = pick_loopback_address();

    if (!options_.conf.empty()) {
        std::string text;
        for (auto& [key, value] : options_.conf)
            text += key + " = " + value + "\n";
        write_text(root_ / "emulator.conf", text);
    }
    if (options_.usb) {
        // Written before any child exists, so the program finds the state file at its first look.
        set_usb_state("configured");
        listen_unix(root_ / "dev/fennick_usb_ctrl", usb_ctrl_listener_);
        listen_unix(root_ / "dev/fennick_usb_data", usb_data_listener_);
    }
    // In native mode this socket carries the control connection; with native_too it is a second
    // one, taken by accept_native().
    if (!options_.usb || options_.native_too)
        listen_unix(root_ / "home/root/native_socket", native_listener_);
}

Device::~Device()
{
    // Asked before stop(), so the report can tell a program that ended by itself from one ended
    // here.
    std::optional<int> ended = wait_exit(milliseconds(0));
    stop();
    // Set only after stop(), since wait_exit() relies on the reader to see the end of the output.
    // The join comes before the close below because the reader polls output_fd_ without the lock.
    reader_stop_ = true;
    if (reader_.joinable())
        reader_.join();
    {
        // Whatever is still in the pipe is read first, for the report below.
        std::lock_guard lock(output_mutex_);
        drain_output_locked();
        if (output_fd_ >= 0)
            ::close(output_fd_);
        output_fd_ = -1;
    }
    control_.close();
    for (int fd : {native_listener_, usb_ctrl_listener_, usb_data_listener_})
        if (fd >= 0)
            ::close(fd);
    // TESSIV_TESTKIT_OUTPUT=1 shows the output of passing tests too.
    if (::testing::Test::HasFailure() || std::getenv("TESSIV_TESTKIT_OUTPUT")) {
        std::string text = output();
        constexpr std::size_t tail = 64 << 10;
        if (text.size() > tail)
            text = "...\n" + text.substr(text.size() - tail);
        std::string status = ended ? "exit status " + std::to_string(*ended) : "stopped by the harness";
        std::fprintf(stderr, "---- Tessiv30App output (%s, %s, %s) ----\n%s\n---- end ----\n", root_.c_str(),
                     address_.c_str(), status.c_str(), text.c_str());
    }
    std::error_code ignored;
    if (!root_.empty()) {
        // The message queue is not a file below root_, so removing the directory would leave it
        // behind; its name is derived from root_.
        mq_unlink(emu::error_queue_name(root_).c_str());
        fs::remove_all(root_, ignored);
    }
}

bool Device::listen_unix(const fs::path& path, int& fd)
{
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    // bind() fails if the path already exists, even when nobody listens on it.
    fs::remove(path, ignored);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The array must also hold the terminating NUL, hence >=. With a very long TMPDIR the listener
    // stays at -1, and accept_on() then fails at once.
    if (path.native().size() >= sizeof a.sun_path)
        return false;
    std::strcpy(a.sun_path, path.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 4) < 0) {
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

int Device::accept_on(int listener, milliseconds timeout)
{
    if (listener < 0)
        return -1;
    auto deadline = clock::now() + timeout;
    for (;;) {
        // In slices, so a program that has ended is noticed at once.
        if (pid_ > 0 && wait_exit(milliseconds(0)))
            return -1;
        pollfd p{listener, POLLIN, 0};
        int ready = poll(&p, 1, std::min(remaining_ms(deadline), 100));
        if (ready < 0 && errno == EINTR)
            continue;
        // Only a slice has passed, not the whole timeout.
        if (ready == 0 && clock::now() < deadline)
            continue;
        if (ready <= 0)
            return -1;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        // A connection can vanish between poll() and accept4(); these errors mean another try, not
        // a failure.
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

void Device::set_usb_state(std::string_view state)
{
    // Replaced in one step: the program polls the file and must never read it
    // half written (an empty read is an internal error).
    fs::path file = root_ / "sys/class/udc/ci_hdrc.0/state";
    fs::path next = file;
    // The new file lies in the same directory, so the rename stays within one file system, which
    // makes it atomic.
    next += ".new";
    write_text(next, std::string(state) + "\n");
    std::error_code ignored;
    fs::rename(next, file, ignored);
}

bool Device::spawn()
{
    // An empty root_ means that mkdtemp() failed. pid_ stays positive after the child has ended,
    // so a second start has to go through restart(), which resets it.
    if (root_.empty() || pid_ > 0)
        return false;
    int out[2];
    // Close-on-exec keeps both ends out of other programs the test may start; the copies made by
    // dup2() in the child do not carry the flag.
    if (pipe2(out, O_CLOEXEC) < 0)
        return false;

    // Everything the child needs is built before fork: other threads of the
    // test may hold locks that the child could never take.
    std::vector<std::string> env_text;
    auto overridden = [&](std::string_view entry) {
        auto is = [&](std::string_view key) {
            // The '=' must follow the key directly, so TESSIV_ROOT does not match an entry such as
            // TESSIV_ROOTS=x.
            return entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=';
        };
        if (is("TESSIV_ROOT") || is("TESSIV_ADDRESS"))
            return true;
        for (auto& [key, value] : options_.env)
            if (is(key))
                return true;
        return false;
    };
    // Inherited entries that are set again below are left out, so the child does not see two
    // values for one name.
    for (char** e = environ; *e; ++e)
        if (!overridden(*e))
            env_text.emplace_back(*e);
    env_text.push_back("TESSIV_ROOT=" + root_.string());
    env_text.push_back("TESSIV_ADDRESS=" + address_);
    for (auto& [key, value] : options_.env)
        env_text.push_back(key + "=" + value);
    // These pointers refer into env_text, which must not grow from here on: a reallocation could
    // move the strings.
    std::vector<char*> envp;
    for (auto& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = options_.program;
    std::string id = options_.transaction_id;
    char* argv[] = {program.data(), id.data(), nullptr};
    char* no_argv[] = {nullptr};
    char** args = options_.no_arguments ? no_argv : argv;
    const pid_t parent = getpid();
    const std::string exec_failed = "testkit: cannot run " + program + "\n";

    pid_t pid = fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    if (pid == 0) {
        // The child must not outlive a test that crashed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork() and prctl(), no death signal will come; the changed
        // parent pid shows it.
        if (getppid() != parent)
            _exit(127);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(program.c_str(), args, envp.data());
        // Reached only if execve() failed. The message goes into the pipe, so the test finds it in
        // output(), along with exit status 127.
        if (write(2, exec_failed.data(), exec_failed.size()) < 0)
            _exit(126);
        _exit(127);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    {
        std::lock_guard lock(output_mutex_);
        output_fd_ = out[0];
        output_closed_ = false;
    }
    pid_ = pid;
    // Started last, because the reader uses output_fd_ without the lock.
    reader_ = std::thread([this] { reader(); });
    return true;
}

// Reading and appending happen under one lock, so the text keeps its order whichever thread drains
// the pipe. The non-blocking read end matters here: a blocking read would hold the mutex until the
// child printed again.
bool Device::drain_output_locked() const
{
    if (output_closed_ || output_fd_ < 0)
        return false;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(output_fd_, chunk, sizeof chunk); // the read end is non-blocking
        if (n > 0) {
            // Past the limit the pipe is still emptied and the text dropped; otherwise the child
            // would block on a full pipe.
            if (output_.size() < kOutputLimit)
                output_.append(chunk, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        output_closed_ = true; // the end of the output (or a broken pipe)
        return false;
    }
}

void Device::reader()
{
    while (!reader_stop_) {
        // Polled without the lock, so the output queries can get in. The 100 ms bound is how soon
        // a set reader_stop_ is noticed.
        pollfd p{output_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        bool more;
        {
            std::lock_guard lock(output_mutex_);
            more = drain_output_locked();
        }
        // Also runs when another thread has already drained the pipe or read its end: waiters in
        // wait_for_output() and wait_exit() need the wake-up in any case.
        output_cv_.notify_all();
        if (!more)
            break;
    }
}

bool Device::start(milliseconds timeout)
{
    // One deadline covers all the steps. If a later step fails, the child is left as it is, and
    // its output, stop() and wait_exit() remain usable.
    auto deadline = clock::now() + timeout;
    if (!spawn())
        return false;
    if (!accept_control(milliseconds(remaining_ms(deadline))))
        return false;
    announcement_ = read_reply(milliseconds(remaining_ms(deadline)));
    return announcement_.has_value();
}

bool Device::accept_control(milliseconds timeout)
{
    int fd = accept_on(options_.usb ? usb_ctrl_listener_ : native_listener_, timeout);
    if (fd < 0)
        return false;
    // The assignment closes the previous control connection and drops its unread bytes.
    control_ = Stream(fd);
    return true;
}

std::optional<Frame> Device::read_reply(milliseconds timeout)
{
    auto frame = control_.read_frame(timeout);
    if (frame)
        last_length_ = std::uint16_t(frame->payload.size());
    return frame;
}

std::optional<Frame> Device::command(std::uint8_t code, std::span<const std::uint8_t> payload, milliseconds timeout)
{
    // The tag is raised before use: the first command carries 1, and 255 is followed by 0.
    auto frame = make_frame(code, next_tag(), payload);
    if (!control_.send(frame))
        return std::nullopt;
    return read_reply(timeout);
}

Stream Device::connect_data(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDataPort);
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    for (;;) {
        // A new socket for each attempt, since POSIX leaves the state of a socket unspecified
        // after a failed connect().
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {};
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return Stream(fd);
        ::close(fd);
        if (clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(milliseconds(20));
    }
}

Stream Device::accept_usb_data(milliseconds timeout)
{
    int fd = accept_on(usb_data_listener_, timeout);
    // A failure shows as a stream whose is_open() is false.
    return fd < 0 ? Stream() : Stream(fd);
}

Stream Device::accept_native(milliseconds timeout)
{
    int fd = accept_on(native_listener_, timeout);
    return fd < 0 ? Stream() : Stream(fd);
}

// What the program printed before whatever the test saw last (a reply, an
// announcement, its exit) is in the pipe by then: the readers below take
// what the pipe holds first, so they never miss it.
std::string Device::output() const
{
    std::lock_guard lock(output_mutex_);
    drain_output_locked();
    return output_;
}

bool Device::wait_for_output(std::string_view text, milliseconds timeout, std::size_t from) const
{
    std::unique_lock lock(output_mutex_);
    // The check drains the pipe itself and runs before the first wait, so text already printed is
    // found at once. Passing the size of output() taken before an action as `from` leaves out
    // older matches.
    return output_cv_.wait_for(lock, timeout, [&] {
        drain_output_locked();
        return output_.size() >= from && output_.find(text, from) != std::string::npos;
    });
}

std::size_t Device::count_output(std::string_view text) const
{
    std::lock_guard lock(output_mutex_);
    drain_output_locked();
    std::size_t count = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa".
    for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size()))
        ++count;
    return count;
}

std::optional<int> Device::wait_exit(milliseconds timeout)
{
    // A child can be reaped only once, so later calls return the kept status. Without a child the
    // result is empty.
    if (status_ || pid_ <= 0)
        return status_;
    auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit code of 3 stays 3; a child ended by SIGKILL gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Everything the program printed is in output() once it has
            // ended: the reader may still be behind by a pipe's worth.
            std::unique_lock lock(output_mutex_);
            // The wait releases the mutex, so the reader can go on to the end of the pipe. It is
            // bounded because a process started by the child may still hold the write end open.
            output_cv_.wait_for(lock, milliseconds(10000), [&] { return output_closed_; });
            return status_;
        }
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        // Checked after waitpid(), so a timeout of zero is a plain probe, as accept_on() and
        // stop() use it.
        if (clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void Device::stop()
{
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // no signal may be sent.
    if (pid_ <= 0 || status_)
        return;
    if (wait_exit(milliseconds(0)))
        return;
    kill(pid_, SIGTERM);
    if (wait_exit(milliseconds(5000)))
        return;
    kill(pid_, SIGKILL);
    wait_exit(milliseconds(10000));
}

bool Device::restart(milliseconds timeout)
{
    // The child is stopped while the reader still runs, so its last output is collected before the
    // reader is joined.
    stop();
    reader_stop_ = true;
    if (reader_.joinable())
        reader_.join();
    // Cleared before start(), or the new reader thread would end at once.
    reader_stop_ = false;
    {
        std::lock_guard lock(output_mutex_);
        drain_output_locked();
        if (output_fd_ >= 0)
            ::close(output_fd_);
        // output_ itself is kept, so offsets taken before the restart stay valid.
        output_fd_ = -1;
    }
    control_.close();
    announcement_.reset();
    // Without these resets wait_exit() would report the old child's end, and spawn() would refuse
    // to run.
    status_.reset();
    pid_ = -1;
    return start(timeout);
}

std::vector<std::string> read_errors(Device& dev)
{
    std::vector<std::string> texts;
    // The bound keeps a device that never reports an empty queue from hanging the test.
    for (int i = 0; i < 64; ++i) {
        auto r = dev.command(0xF3);
        EXPECT_TRUE(r);
        if (!r || r->code != 0xF3)
            break;
        if (r->payload.empty())
            return texts;
        EXPECT_EQ(r->payload.back(), 0);
        // The first four bytes are the count of errors still queued; the text follows, up to its
        // NUL.
        texts.emplace_back(reinterpret_cast<const char*>(r->payload.data() + 4));
        // With two errors queued the counts are 1 and then 0; after the 0, one more request must
        // come back empty.
        if (get_le32(r->payload) == 0) {
            auto empty = dev.command(0xF3);
            EXPECT_TRUE(empty && empty->payload.empty());
            return texts;
        }
    }
    ADD_FAILURE() << "the error queue never emptied";
    return texts;
}

} // namespace tessiv::testkit
