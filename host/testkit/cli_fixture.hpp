#pragma once
// Runs the built streamcask command as a child process against an emulated
// instrument of the test's own (tessiv-emulator on a loopback address no
// other test uses, a temporary state directory), as a user's shell would:
// TESSIV_SEARCH names the instrument, stdout and stderr are captured, and
// stderr can be a pseudo-terminal to see the progress bars.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/testkit/launcher_fixture.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;

namespace clitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Result {
    int status = -1; // exit status; 128 + n for a signal
    std::string out, err;
};

inline std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One streamcask process. With `terminal`, stderr is the slave side of a
// pseudo-terminal whose output the test reads.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& search, const fs::path& dir, bool terminal)
        : out_(dir / ("out-" + std::to_string(counter()))), err_(out_.string() + ".err")
    {
        int slave = -1;
        if (terminal) {
            winsize size{};
            size.ws_col = 100;
            size.ws_row = 24;
            if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
            ::fcntl(master_, F_SETFL, O_NONBLOCK);
            ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("TESSIV_SEARCH", search.c_str(), 1);
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = terminal ? slave : ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int n = ::open("/dev/null", O_RDONLY);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<std::string> all = {STREAMCASK_CLI};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        if (slave >= 0) ::close(slave);
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }

    // What the terminal showed so far.
    const std::string& terminal()
    {
        char buf[4096];
        for (ssize_t n; master_ >= 0 && (n = ::read(master_, buf, sizeof buf)) > 0;)
            shown_.append(buf, static_cast<std::size_t>(n));
        return shown_;
    }
    // Waits until the terminal shows `pattern`, waking as soon as the child
    // writes (so that the test can act on what it shows at once).
    bool waitTerminal(const std::regex& pattern, std::chrono::milliseconds limit = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (std::regex_search(terminal(), pattern)) return true;
            if (exited()) break;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        return std::regex_search(terminal(), pattern);
    }

    bool exited()
    {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
        }
        return false;
    }

    // Waits for the end (killing it after `limit`).
    Result wait(std::chrono::milliseconds limit = 300s)
    {
        if (!e2e::eventually([&] { return exited(); }, limit)) {
            ::kill(pid_, SIGKILL);
            e2e::eventually([&] { return exited(); }, 10s);
            status_ = -2;
        }
        Result r;
        r.status = status_;
        r.out = slurp(out_);
        r.err = master_ >= 0 ? terminal() : slurp(err_);
        return r;
    }

private:
    static int counter()
    {
        static int n = 0;
        return n++;
    }

    fs::path out_, err_;
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string shown_;
};

// One emulated instrument for the test and a folder for its files.
class Bench {
public:
    explicit Bench(std::vector<std::string> knobs = {}) : launcher_(state_, e2e::free_address(), std::move(knobs)) {}

    std::string search() const { return launcher_.address_text(); }
    fs::path dir() const { return tmp_.path(); }
    fs::path path(const std::string& name) const { return tmp_ / name; }
    const e2e::Launcher& launcher() const { return launcher_; }

    Result run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 300s) const
    {
        return Child(args, search(), dir(), false).wait(limit);
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& args, bool terminal = false) const
    {
        return std::make_unique<Child>(args, search(), dir(), terminal);
    }

    // Whether the instrument's launcher reports a running application.
    // Whether the launcher says a device program runs; nothing when it does
    // not answer (as while the instrument restarts). A loaded machine may
    // leave one query unanswered for a while: ask again for a few seconds.
    std::optional<bool> applicationRunning() const
    {
        std::optional<wire::DiscoveryAnswer> a;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!(a = e2e::discover(launcher_.address(), 500)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        if (!a) return std::nullopt;
        return (a->flags & wire::kAnswerApplicationRunning) != 0;
    }
    fs::path logFile() const { return state_.log(); }
    // How often the launcher started the device program.
    int programStarts() const
    {
        const std::string log = slurp(state_.log());
        int n = 0;
        for (std::size_t at = 0; (at = log.find("started ", at)) != std::string::npos; ++at) ++n;
        return n;
    }

private:
    TempDir tmp_;
    e2e::StateDir state_;
    e2e::Launcher launcher_;
};

inline QJsonDocument json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)); }

// The new file's id from "Created 3 ..." or "Uploaded ... as 3 ...".
inline std::uint64_t createdId(const std::string& out)
{
    std::smatch m;
    if (std::regex_search(out, m, std::regex("(?:Created|as) ([0-9]+) \""))) return std::stoull(m[1]);
    throw std::runtime_error("no file id in: " + out);
}

inline Bytes readBytes(const fs::path& p)
{
    const std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

inline void writeBytes(const fs::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Two 12-bit samples per 3 bytes, first in the low bits, sign-extended.
inline std::vector<std::int16_t> unpack12(const Bytes& b)
{
    std::vector<std::int16_t> out;
    out.reserve(b.size() / 3 * 2);
    for (std::size_t i = 0; i + 3 <= b.size(); i += 3) {
        const std::uint32_t v = b[i] | b[i + 1] << 8 | std::uint32_t{b[i + 2]} << 16;
        for (std::uint32_t s : {v & 0xFFF, v >> 12})
            out.push_back(static_cast<std::int16_t>(s >= 2048 ? static_cast<int>(s) - 4096 : static_cast<int>(s)));
    }
    return out;
}

inline std::vector<std::int16_t> int16s(const Bytes& b)
{
    std::vector<std::int16_t> out(b.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return out;
}

inline std::vector<float> floats(const Bytes& b)
{
    std::vector<float> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
}

#ifdef SIGMF_CHECK
// The Python reader's view of a SigMF recording (sigmf_check.py): its
// summary, or nothing with the reasons in `why`.
inline std::optional<QJsonObject> pythonCheck(const fs::path& meta, std::string& why)
{
    const fs::path out = meta.string() + ".check";
    const std::string cmd = std::string(PYTHON3) + " " + SIGMF_CHECK + " '" + meta.string() + "' >'" + out.string() +
                            "' 2>'" + out.string() + ".err'";
    const int rc = std::system(cmd.c_str());
    if (rc != 0) {
        why = slurp(out.string() + ".err");
        return std::nullopt;
    }
    return json(slurp(out)).object();
}
#endif

} // namespace clitest
