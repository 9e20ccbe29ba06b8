#include "output_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace StreamCask {

namespace {

std::string reason(int error) { return std::strerror(error); }

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1); // with its slash ("/" for the root)
}

std::string baseOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's file creation mask, read without changing it.
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// Renames without replacing: fails with EEXIST when `to` exists.
int renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A filesystem without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
}

// A free name beside `path` ("path" plus a random hidden suffix) that
// `make(name)` succeeds on; false when it keeps failing for another reason
// than an existing name.
template <typename Make> bool uniqueBeside(const std::string& path, std::string& name, Make make)
{
    std::random_device seed;
    std::mt19937 rng(seed());
    const std::string base = temporaryTemplate(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = base.substr(0, base.size() - 6);
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int i = 0; i < 6; ++i) name += kLetters[rng() % (sizeof kLetters - 1)];
        if (make(name) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

} // namespace

OutputExists::OutputExists(std::string path)
    : ExceptionFormat("{} exists; it is not overwritten", path), path_(std::move(path))
{}

std::string temporaryTemplate(const std::string& path)
{
    std::string base = baseOf(path);
    constexpr std::size_t kMaxPart = 32;
    if (base.size() > kMaxPart) {
        std::size_t cut = kMaxPart;
        // Not inside a UTF-8 sequence: back to the byte that starts one.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return folderOf(path) + "." + base + "-XXXXXX";
}

OutputFile OutputFile::open(const std::string& out, bool overwrite)
{
    OutputFile o;
    o.overwrite_ = overwrite;
    if (out == "-") {
        o.fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (o.fd_ < 0) throw ExceptionFormat("Cannot write to standard output: {}", reason(errno));
        o.path_ = out;
        o.direct_ = o.stdout_ = true;
        return o;
    }
    if (out.empty()) throw ExceptionFormat("Cannot open file: the name is empty");
    if (out.back() == '/') throw ExceptionFormat("Cannot open file {}: it is a folder", out);

    // A stream wherever the links lead (as /dev/stdout or /proc/self/fd/N
    // to a pipe, whose "target" is no path): opened as the system follows
    // them.
    {
        struct stat through {};
        if (::stat(out.c_str(), &through) == 0 && (S_ISFIFO(through.st_mode) || S_ISCHR(through.st_mode))) {
            o.fd_ = ::open(out.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (o.fd_ < 0) throw ExceptionFormat("Cannot open file {}: {}", out, reason(errno));
            o.path_ = out;
            o.direct_ = true;
            return o;
        }
    }
    // Follow symbolic links to the name the data is for.
    std::string path = out;
    struct stat st {};
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) throw ExceptionFormat("Cannot open file {}: {}", path, reason(errno));
            break;
        }
        exists = true;
        if (!S_ISLNK(st.st_mode)) break;
        if (hops == 40) throw ExceptionFormat("Cannot open file {}: {}", out, reason(ELOOP));
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) throw ExceptionFormat("Cannot open file {}: {}", path, reason(errno));
        target.resize(static_cast<std::size_t>(n));
        if (target.empty()) throw ExceptionFormat("Cannot open file {}: {}", path, reason(ENOENT));
        path = target.front() == '/' ? target : folderOf(path) + target;
        exists = false;
    }
    o.path_ = path;
    if (exists) {
        if (S_ISDIR(st.st_mode)) throw ExceptionFormat("Cannot open file {}: it is a folder", path);
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            o.fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (o.fd_ < 0) throw ExceptionFormat("Cannot open file {}: {}", path, reason(errno));
            o.direct_ = true;
            return o;
        }
        if (!S_ISREG(st.st_mode))
            throw ExceptionFormat("Cannot open file {}: it is {}", path,
                                  S_ISBLK(st.st_mode) ? "a block device"
                                                      : "neither a file, a FIFO nor a character device");
        if (!overwrite) throw OutputExists(path);
        // Written where it may be: the replacement needs the folder, the
        // user expects the file itself to be writable too.
        if (::access(path.c_str(), W_OK) != 0) throw ExceptionFormat("Cannot open file {}: {}", path, reason(errno));
    }
    std::string temp = temporaryTemplate(path);
    o.fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (o.fd_ < 0) {
        const int error = errno;
        throw ExceptionFormat("Cannot open file {}: {}", path, reason(error));
    }
    o.temporary_ = temp;
    // The final file's permissions: an older file's, or the usual ones.
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~currentUmask());
    ::fchmod(o.fd_, mode);
    return o;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, std::string())),
      fd_(std::exchange(other.fd_, -1)), direct_(other.direct_), stdout_(other.stdout_), overwrite_(other.overwrite_)
{}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept
{
    if (this != &other) {
        discard();
        close();
        path_ = std::move(other.path_);
        temporary_ = std::exchange(other.temporary_, std::string());
        fd_ = std::exchange(other.fd_, -1);
        direct_ = other.direct_;
        stdout_ = other.stdout_;
        overwrite_ = other.overwrite_;
    }
    return *this;
}

OutputFile::~OutputFile()
{
    close();
    discard();
}

void OutputFile::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int OutputFile::releaseFd() { return std::exchange(fd_, -1); }

void OutputFile::commit()
{
    if (direct_ || temporary_.empty()) return;
    close();
    if (overwrite_) {
        // Only ever over a regular file (or nothing): what the check at
        // open found, looked at again.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw ExceptionFormat("Cannot rename {} to {}: {} is no longer a regular file", temporary_, path_, path_);
        if (::rename(temporary_.c_str(), path_.c_str()) != 0)
            throw ExceptionFormat("Cannot rename {} to {}: {}", temporary_, path_, reason(errno));
    } else if (renameNoReplace(temporary_, path_) != 0) {
        if (errno == EEXIST) throw OutputExists(path_);
        throw ExceptionFormat("Cannot rename {} to {}: {}", temporary_, path_, reason(errno));
    }
    temporary_.clear();
}

std::string OutputFile::keep(const std::string& suffix)
{
    close();
    if (direct_ || temporary_.empty()) return path_;
    const std::string kept = path_ + suffix;
    struct stat st {};
    const bool fits = baseOf(kept).size() <= 255;
    const bool free = ::lstat(kept.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    std::string at = temporary_;
    if (fits && free && ::rename(temporary_.c_str(), kept.c_str()) == 0) at = kept;
    temporary_.clear();
    return at;
}

void OutputFile::discard()
{
    if (temporary_.empty()) return;
    close();
    ::unlink(temporary_.c_str());
    temporary_.clear();
}

void OutputFile::commitPair(OutputFile& first, OutputFile& second)
{
    if (first.direct_ || second.direct_ || first.temporary_.empty() || second.temporary_.empty()) {
        first.commit();
        second.commit();
        return;
    }
    // The first's older file, kept aside under a second name until the
    // second file has its name.
    std::string backup;
    struct stat st {};
    if (first.overwrite_ && ::lstat(first.path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string& old = first.path_;
        if (!uniqueBeside(old, backup, [&](const std::string& n) { return ::link(old.c_str(), n.c_str()); }) &&
            !uniqueBeside(old, backup, [&](const std::string& n) { return renameNoReplace(old, n); }))
            throw ExceptionFormat("Cannot rename {}: {}", old, reason(errno));
    }
    try {
        first.commit();
    } catch (...) {
        // Back to its name where it was moved aside (a hard link of the
        // name itself is left as it is by the rename, and removed).
        if (!backup.empty()) {
            ::rename(backup.c_str(), first.path_.c_str());
            ::unlink(backup.c_str());
        }
        throw;
    }
    try {
        second.commit();
    } catch (...) {
        if (!backup.empty())
            ::rename(backup.c_str(), first.path_.c_str());
        else
            ::unlink(first.path_.c_str());
        throw;
    }
    if (!backup.empty()) ::unlink(backup.c_str());
}

} // namespace StreamCask
