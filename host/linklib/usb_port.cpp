/*
 * Finds, checks and creates the per-user directories that stand for USB ports, and opens the Unix
 * sockets inside them. Paths start from one base directory, and both the creating and the checking
 * side walk the same list of levels down from it. Whether a port is live is read from a file lock,
 * not from the presence of files, and a descriptor is read only after that test. The socket
 * functions share one address builder, which copes with paths too long for a socket address.
 */
#include "usb_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace usbport {

namespace fs = std::filesystem;

namespace {

// The run-time directory the ports live under, and whether it is the
// user's XDG one (made by the system, not by us).
struct Base {
    fs::path path;
    // Loosens the permission check for the base directory alone; the levels below it get the
    // strict one.
    bool xdg = false;
};

Base base()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to the directory in /tmp, whose name carries
    // the uid to keep users apart.
    if (xdg && xdg[0] == '/') return {fs::path(xdg), true};
    return {fs::path(fmt::format("/tmp/tessiv-{}", ::getuid())), false};
}

// The levels from the base down to `dir`, base first.
std::vector<fs::path> levels(const Base& b, const fs::path& dir)
{
    // Normalised first, so that a ".." inside the path cannot lead out of the base unnoticed by
    // the test below.
    const fs::path want = dir.lexically_normal();
    const fs::path rel = want.lexically_relative(b.path);
    if (rel.empty() || *rel.begin() == "..")
        throw std::runtime_error(fmt::format("{} is not under {}", want.string(), b.path.string()));
    std::vector<fs::path> out{b.path};
    fs::path at = b.path;
    for (const auto& part : rel) {
        // A `dir` equal to the base gives the relative path ".", and the result is then the base
        // alone.
        if (part == ".") continue;
        at /= part;
        out.push_back(at);
    }
    return out;
}

// A real directory of this user that no one else may write.
bool private_level(const fs::path& p, bool xdg_base, struct stat* st)
{
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test.
    if (::lstat(p.c_str(), st) != 0) return false;
    if (!S_ISDIR(st->st_mode) || st->st_uid != ::getuid()) return false;
    // Mode 0755 passes for the XDG base (0755 & 022 is 0) but fails for any other level (0755 &
    // 077 is 055).
    const mode_t others = xdg_base ? 022 : 077;
    return (st->st_mode & others) == 0;
}

// A socket address for `path`; a path too long for sun_path goes through a
// descriptor of its directory, which the caller closes after use.
bool socket_address(const fs::path& path, sockaddr_un& address, int& dir)
{
    address = {};
    address.sun_family = AF_UNIX;
    dir = -1;
    std::string target = path.string();
    // With >= there is always room for the terminating NUL, which the memcpy below copies too.
    if (target.size() >= sizeof address.sun_path) {
        dir = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        // With descriptor 7 and a socket named ctrl this gives /proc/self/fd/7/ctrl, short however
        // deep the directory lies. Only a very long file name can still fail.
        target = fmt::format("/proc/self/fd/{}/{}", dir, path.filename().string());
        if (target.size() >= sizeof address.sun_path) {
            ::close(dir);
            dir = -1;
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    return true;
}

} // namespace

fs::path ports_root() { return base().path / "tessiv" / "usb"; }

std::string port_name(std::uint32_t serial) { return fmt::format("{:08x}", serial); }

std::optional<std::uint32_t> parse_port_name(std::string_view name)
{
    // Eight digits of four bits fill the 32-bit value exactly, so the shift below cannot overflow.
    // Upper-case digits are refused, which leaves each serial a single valid name.
    if (name.size() != 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : name) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

void make_private_dirs(const fs::path& dir)
{
    const Base b = base();
    bool first = true;
    // Base first, so each parent exists by the time its child is made.
    for (const fs::path& level : levels(b, dir)) {
        const bool xdg_base = first && b.xdg;
        first = false;
        // An existing entry is no error here, whatever it is; the checks below decide whether it
        // can be used.
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(fmt::format("cannot create {}: {}", level.string(), std::strerror(errno)));
        struct stat st {};
        if (::lstat(level.c_str(), &st) != 0)
            throw std::runtime_error(fmt::format("cannot examine {}: {}", level.string(), std::strerror(errno)));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            throw std::runtime_error(
                fmt::format("{} is not a directory of this user; refusing to put a USB port there", level.string()));
        if (xdg_base) continue; // the system's; its mode is its own business
        // Narrows a level that already existed with a wider mode, such as 0755, to 0700. The owner
        // was checked above, as only a directory of this user is to be changed.
        if ((st.st_mode & 077) != 0 && ::chmod(level.c_str(), 0700) != 0)
            throw std::runtime_error(fmt::format("cannot make {} private: {}", level.string(), std::strerror(errno)));
    }
}

bool private_dirs(const fs::path& dir)
{
    const Base b = base();
    try {
        bool first = true;
        for (const fs::path& level : levels(b, dir)) {
            struct stat st {};
            if (!private_level(level, first && b.xdg, &st)) return false;
            first = false;
        }
    } catch (const std::exception&) {
        // levels() throws for a path outside the base; to a caller asking a yes-or-no question
        // that is simply a no.
        return false;
    }
    return true;
}

bool port_alive(const fs::path& dir)
{
    const int fd = ::open((dir / kLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool alive = false;
    // A shared lock fails with EWOULDBLOCK while the launcher holds its exclusive one. Shared
    // locks do not exclude each other, so two programs probing at once do not take one another for
    // a launcher. Other errors count as not alive.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        alive = errno == EWOULDBLOCK;
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return alive;
}

std::optional<wire::DiscoveryAnswer> read_descriptor(const fs::path& dir)
{
    if (!port_alive(dir)) return std::nullopt;
    const int fd = ::open((dir / kDescriptorFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // One byte more than a descriptor: a file that is too long yields 289 bytes and not 288, and
    // decode_answer() refuses it by size, as it does a short one.
    std::uint8_t buf[sizeof(wire::DiscoveryAnswer) + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and read errors both end the loop; the size check in decode_answer() then
        // judges what arrived.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return wire::decode_answer(std::span(buf, got));
}

int connect_socket(const fs::path& path)
{
    sockaddr_un address;
    int dir = -1;
    if (!socket_address(path, address, dir)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved because the close calls below may overwrite errno, which the caller is promised.
    const int error = errno;
    // The path was resolved during connect, so the directory's descriptor is no longer needed,
    // whether that worked or not.
    if (dir >= 0) ::close(dir);
    if (rc != 0) {
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int listen_socket(const fs::path& path, int backlog)
{
    sockaddr_un address;
    int dir = -1;
    if (!socket_address(path, address, dir)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = -1;
    if (fd >= 0) {
        ::unlink(path.c_str());
        // bind fails if the name exists, even when no one listens there, so a leftover socket file
        // had to be unlinked first. That unlink may find nothing, and its result is ignored.
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (rc == 0) rc = ::listen(fd, backlog);
    }
    const int error = errno;
    if (dir >= 0) ::close(dir);
    if (rc != 0) {
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace usbport
