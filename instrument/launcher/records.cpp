/*
 * Reads and writes fixed-size records at fixed offsets in the partition files. The public
 * accessors pick a partition and offset; text goes through read_text() and write_text(), which
 * handle the NUL and padding, and the network record goes straight to read_at() and write_at().
 * Each access opens and closes the file itself, so no descriptor or cached content is kept between
 * calls.
 */
#include "records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace dockard {

std::filesystem::path Records::partition(int n) const { return root_ / "dev" / fmt::format("mtd{}", n); }

bool Records::read_at(int partition_number, std::uint64_t offset, void* buffer, std::size_t size) const
{
    int fd = ::open(partition(partition_number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    ::close(fd);
    // A short read counts as failure, so a file that ends inside the record yields nothing rather
    // than part of it.
    return n == static_cast<ssize_t>(size);
}

bool Records::write_at(int partition_number, std::uint64_t offset, const void* buffer, std::size_t size)
{
    // No O_CREAT: a missing partition is not created with the wrong size.
    int fd = ::open(partition(partition_number).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
    // Success is reported only once fsync has also succeeded, not when the data is merely in the
    // page cache.
    bool ok = n == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::optional<std::string> Records::read_text(int partition_number, std::uint64_t offset) const
{
    char buf[kRecordSize];
    if (!read_at(partition_number, offset, buf, sizeof buf))
        return std::nullopt;
    const void* nul = std::memchr(buf, 0, sizeof buf);
    if (!nul)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(static_cast<const char*>(nul) - buf));
}

bool Records::write_text(int partition_number, std::uint64_t offset, const std::string& text)
{
    // One of the 256 bytes is kept for the NUL, and a NUL inside the text would cut it short when
    // read back.
    if (text.size() >= kRecordSize || text.find('\0') != std::string::npos)
        return false;
    // The whole record is written, zeros included, so nothing of a longer earlier text remains.
    char buf[kRecordSize] = {};
    std::memcpy(buf, text.data(), text.size());
    return write_at(partition_number, offset, buf, sizeof buf);
}

std::optional<std::string> Records::friendly_name() const { return read_text(5, 0); }
std::optional<std::string> Records::manufacturing_string() const { return read_text(6, 0); }
bool Records::set_friendly_name(const std::string& name) { return write_text(5, 0, name); }

std::optional<std::string> Records::host_name() const
{
    // The first byte is looked at separately because a fully erased record holds no NUL, and
    // read_text() would report that as a failure instead of an empty name.
    unsigned char first = 0xFF;
    if (!read_at(1, kHostNameOffset, &first, 1))
        return std::nullopt;
    if (first == 0xFF)
        return std::string(); // erased: never set
    return read_text(1, kHostNameOffset);
}

bool Records::set_host_name(const std::string& name) { return write_text(1, kHostNameOffset, name); }

// The 16 bytes pass through uninterpreted, so field layout and byte order are up to the caller.
std::optional<std::array<std::uint8_t, 16>> Records::network() const
{
    std::array<std::uint8_t, 16> r{};
    if (!read_at(1, kNetworkOffset, r.data(), r.size()))
        return std::nullopt;
    return r;
}

bool Records::set_network(const std::array<std::uint8_t, 16>& record)
{
    return write_at(1, kNetworkOffset, record.data(), record.size());
}

} // namespace dockard
