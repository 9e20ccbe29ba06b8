/*
 * Packs members into a device program archive and, on the receiving side, judges and unpacks one.
 * build() compresses the tar first and derives the header from the finished bytes. check() and
 * extract() both start from read_header(), then walk the tar through a ReadArchive and put each
 * member through check_entry(). check() writes nothing to disk; extract() repeats the member
 * checks but leaves the model and the CRC to check(), so check() has to pass first on the same
 * bytes.
 */
#include "zelapp.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/checksum/crc32.hpp"

namespace zelapp {

namespace {

// Appends the low `bytes` bytes of v, least significant first, whatever the host's byte order:
// put(out, 0x0102, 4) adds 02 01 00 00, which get() turns back into 0x0102.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// libarchive leaves its error text null for some failures (a gzip stream
// cut short, for one); fmt would throw on a null string.
std::string error_of(archive* a)
{
    const char* text = archive_error_string(a);
    if (text && *text)
        return text;
    if (const int e = archive_errno(a); e > 0)
        return std::strerror(e);
    return "the data is cut short or damaged";
}

// Owns one libarchive reader, so that each early return in check() and extract() frees it. Pass it
// by reference: a copy would free the same handle a second time.
struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};

// Opens the tar inside an archive's payload for reading.
std::optional<std::string> open_payload(ReadArchive& r, std::span<const std::uint8_t> payload)
{
    // The format is a gzip-compressed tar; libarchive alone would also take
    // an uncompressed one.
    if (payload.size() < 2 || payload[0] != 0x1F || payload[1] != 0x8B)
        return std::string("not a gzip-compressed tar: no gzip header");
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    // libarchive reads straight from the caller's buffer, so the payload has to outlive r.
    if (archive_read_open_memory(r.a, payload.data(), payload.size()) != ARCHIVE_OK)
        return fmt::format("not a gzip-compressed tar: {}", error_of(r.a));
    return std::nullopt;
}

// Whether the payload is one whole gzip stream. libarchive takes a stream
// that stops early for one that ends, as long as the tar inside reads to
// its end; a payload that was cut short is damaged all the same.
std::optional<std::string> check_gzip_stream(std::span<const std::uint8_t> payload)
{
    z_stream z{};
    // Window bits of 15 plus 16 make zlib expect a gzip header and trailer, so the trailer's CRC
    // and length are verified as well.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return std::string("cannot check the gzip stream: out of memory");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
    std::vector<std::uint8_t> scratch(1 << 16);
    std::size_t at = 0;
    for (;;) {
        if (z.avail_in == 0 && at < payload.size()) {
            const std::size_t n = std::min<std::size_t>(payload.size() - at, 1u << 30);
            z.next_in = const_cast<Bytef*>(payload.data() + at);
            z.avail_in = static_cast<uInt>(n);
            at += n;
        }
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            break;
        // total_out covers the whole tar with its headers and padding, so this bound sits 1 MiB
        // above the limit on member data.
        if (z.total_out > kMaxUnpacked + (1u << 20))
            return std::string("archive unpacks to more than 512 MiB");
        if (rc == Z_OK)
            continue;
        // No progress with all input consumed means the end of the stream was never reached.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && at == payload.size())
            return std::string("not a gzip-compressed tar: the gzip stream is cut short");
        return fmt::format("not a gzip-compressed tar: {}", z.msg ? z.msg : "the gzip stream is damaged");
    }
    return std::nullopt;
}

// The checks every member must pass, before and during unpacking.
std::optional<std::string> check_entry(archive_entry* e)
{
    const char* name = archive_entry_pathname(e);
    if (!name)
        return std::string("a member without a name");
    if (!safe_member_path(name))
        return fmt::format("member \"{}\" would land outside home/app", name);
    // Asked apart from the type, since a hard link in a tar can show up as a regular file.
    if (archive_entry_hardlink(e) || archive_entry_symlink(e))
        return fmt::format("member \"{}\" is a link", name);
    const auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR)
        return fmt::format("member \"{}\" is not a plain file", name);
    // Names the unpacking could not create.
    const std::string_view path(name);
    if (path.size() > kMaxMemberPath)
        return fmt::format("member \"{}...\" has a name of {} bytes (at most {})", path.substr(0, 40), path.size(),
                           kMaxMemberPath);
    // Measures each part between slashes. For "a/bc" the parts run from 0 to 1 and from 2 to 4;
    // min() turns a failed find into the end of the path, and i = 5 then ends the loop.
    for (std::size_t i = 0; i <= path.size();) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        if (j - i > kMaxNameLength)
            return fmt::format("member \"{}...\" has a name part of {} bytes (at most {})", path.substr(0, 40), j - i,
                               kMaxNameLength);
        i = j + 1;
    }
    return std::nullopt;
}

// "./a//b/" -> "a/b"
std::string normalised(std::string_view path)
{
    std::string out;
    std::size_t i = 0;
    // Keeps the parts that are neither empty nor ".". A ".." would be kept too, so the path must
    // have passed safe_member_path() first.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out;
}

} // namespace

// Compares whole parts, so "a/../b" is refused while "a..b" passes. A path that comes down to the
// directory itself, such as "." or "./", is refused too, because no part of it names anything.
bool safe_member_path(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    if (path.find('\\') != std::string_view::npos)
        return false;
    bool any = false;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            any = true;
        i = j + 1;
    }
    return any;
}

// Works in two passes: the gzip tar is written to memory in full, then the header is made from its
// size and CRC. Members go in as regular files in the order given. Their names are not tested
// here, so an unfit path comes to light in check().
std::vector<std::uint8_t> build(std::string_view model, std::uint32_t application, const std::vector<Member>& members)
{
    std::vector<std::uint8_t> payload;
    archive* a = archive_write_new();
    // Freeing an archive that is still open closes it and can call on_write, so payload is
    // declared first and outlives the guard.
    std::unique_ptr<archive, decltype(&archive_write_free)> guard(a, archive_write_free);
    archive_write_add_filter_gzip(a);
    archive_write_set_format_ustar(a);
    // Reproducible output: no time stamp in the gzip header.
    archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
    auto on_write = [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        auto* out = static_cast<std::vector<std::uint8_t>*>(user);
        auto* p = static_cast<const std::uint8_t*>(buffer);
        out->insert(out->end(), p, p + length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(a, &payload, nullptr, on_write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(fmt::format("archive: {}", error_of(a)));
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, m.mode);
        archive_entry_set_mtime(e, 0, 0);
        int rc = archive_write_header(a, e);
        archive_entry_free(e);
        if (rc != ARCHIVE_OK)
            throw std::runtime_error(fmt::format("archive: {}", error_of(a)));
        if (!m.data.empty() &&
            archive_write_data(a, m.data.data(), m.data.size()) != static_cast<la_ssize_t>(m.data.size()))
            throw std::runtime_error(fmt::format("archive: {}", error_of(a)));
    }
    // Closing writes the tar's end blocks and the gzip trailer, so payload is not complete before
    // this point.
    if (archive_write_close(a) != ARCHIVE_OK)
        throw std::runtime_error(fmt::format("archive: {}", error_of(a)));

    std::vector<std::uint8_t> header;
    header.insert(header.end(), kMagic, kMagic + 8);
    put(header, kVersion, 4);
    put(header, sizeof(Header), 4);
    // Copies at most 15 characters and fills up with zeros, so the field ends in a NUL even when a
    // longer model name is cut.
    for (std::size_t i = 0; i < 16; ++i)
        header.push_back(i < 15 && i < model.size() ? static_cast<std::uint8_t>(model[i]) : 0);
    put(header, payload.size(), 8);
    put(header, checksum::crc32(payload), 4);
    put(header, application, 4);
    // The fields above take 8 + 4 + 4 + 16 + 8 + 4 + 4 = 48 bytes; this adds the 16 reserved ones.
    header.resize(sizeof(Header), 0);

    std::vector<std::uint8_t> out(sizeof(Header) + payload.size());
    std::memcpy(out.data(), header.data(), sizeof(Header));
    if (!payload.empty())
        std::memcpy(out.data() + sizeof(Header), payload.data(), payload.size());
    return out;
}

// Decodes each field at its fixed offset, so neither the host's byte order nor alignment matters.
// The payload's size and CRC are only copied; comparing them with the payload is left to the
// callers.
std::optional<Header> read_header(std::span<const std::uint8_t> archive)
{
    if (archive.size() < sizeof(Header))
        return std::nullopt;
    const std::uint8_t* p = archive.data();
    Header h{};
    std::memcpy(h.magic, p, 8);
    h.version = static_cast<std::uint32_t>(get(p + 8, 4));
    h.header_size = static_cast<std::uint32_t>(get(p + 12, 4));
    std::memcpy(h.model, p + 16, 16);
    // check() reads model as a C string, so a NUL has to lie inside the field.
    h.model[15] = 0;
    h.payload_size = get(p + 32, 8);
    h.payload_crc = static_cast<std::uint32_t>(get(p + 40, 4));
    h.application = static_cast<std::uint32_t>(get(p + 44, 4));
    std::memcpy(h.reserved, p + 48, 16);
    if (std::memcmp(h.magic, kMagic, 8) != 0 || h.version != kVersion || h.header_size != sizeof(Header))
        return std::nullopt;
    return h;
}

std::optional<std::string> check(std::span<const std::uint8_t> archive, std::string_view model)
{
    auto h = read_header(archive);
    if (!h)
        return std::string("not a device program archive (bad header)");
    if (std::string_view(h->model) != model)
        return fmt::format("archive is for model {}, this instrument is a {}", h->model, model);
    // The subtraction cannot underflow, since read_header() has refused anything shorter than a
    // header. An archive of 1000 bytes must declare 936.
    if (h->payload_size != archive.size() - sizeof(Header))
        return fmt::format("archive payload is {} bytes, the header says {}", archive.size() - sizeof(Header),
                           h->payload_size);
    auto payload = archive.subspan(sizeof(Header));
    if (checksum::crc32(payload) != h->payload_crc)
        return std::string("archive payload CRC does not match its header");

    ReadArchive r;
    if (auto e = open_payload(r, payload))
        return e;
    if (auto e = check_gzip_stream(payload))
        return e;
    archive_entry* e = nullptr;
    std::uint64_t total = 0;
    std::size_t count = 0;
    // Every member as it lands, whether a folder; the unpacking refuses a
    // second member of one name, and anything beneath a file.
    std::map<std::string, bool> members;
    // Starts out as the error for a missing program and is cleared by a fit one, so it is looked
    // at only after the whole tar has been walked.
    std::optional<std::string> program_problem = fmt::format("archive holds no {}", kProgramName);
    int rc;
    while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
        if (auto bad = check_entry(e))
            return bad;
        if (++count > kMaxMembers)
            return fmt::format("archive has more than {} members", kMaxMembers);
        // Adds the size that each member's header declares, with a negative one counted as 0;
        // extract() counts the bytes that really come out.
        total += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
        if (total > kMaxUnpacked)
            return std::string("archive unpacks to more than 512 MiB");
        const std::string name = normalised(archive_entry_pathname(e));
        const bool folder = archive_entry_filetype(e) == AE_IFDIR;
        // A folder may come up again, as creating it twice is no error. "a" and "./a" are the same
        // name here, thanks to normalised().
        if (auto it = members.find(name); it != members.end() && !(folder && it->second))
            return fmt::format("member \"{}\" is in the archive twice", name);
        // Tries each folder above the member: for "a/b/c" it looks up "a" and "a/b". Folders
        // without an entry of their own are not in the map and pass.
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            if (auto it = members.find(name.substr(0, slash)); it != members.end() && !it->second)
                return fmt::format("member \"{}\" lies beneath the file \"{}\"", name, it->first);
        // Covers the opposite order, "a/b" before the file "a". The search starts from "a/"
        // because names such as "a.b" sort between "a" and "a/b".
        if (!folder)
            if (auto it = members.lower_bound(name + '/'); it != members.end() && it->first.starts_with(name + '/'))
                return fmt::format("member \"{}\" is a file, but \"{}\" lies beneath it", name, it->first);
        members[name] = folder;
        if (name == kProgramName) {
            if (folder)
                program_problem = fmt::format("{} is a folder, not a program", kProgramName);
            else if (archive_entry_size(e) <= 0)
                program_problem = fmt::format("{} is empty", kProgramName);
            else if (!(archive_entry_perm(e) & 0100))
                program_problem = fmt::format("{} is not executable", kProgramName);
            else
                program_problem.reset();
        }
        if (archive_read_data_skip(r.a) != ARCHIVE_OK)
            return fmt::format("archive is damaged: {}", error_of(r.a));
    }
    // The loop stops on any result but ARCHIVE_OK, so a mere warning from libarchive also refuses
    // the archive.
    if (rc != ARCHIVE_EOF)
        return fmt::format("archive is damaged: {}", error_of(r.a));
    if (program_problem)
        return program_problem;
    return std::nullopt;
}

// Streams each member to its file in 64 KiB blocks. An error returns at once and leaves in dir
// what was written before it.
std::optional<std::string> extract(std::span<const std::uint8_t> archive, const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    auto h = read_header(archive);
    if (!h || h->payload_size != archive.size() - sizeof(Header))
        return std::string("not a device program archive (bad header)");
    ReadArchive r;
    if (auto e = open_payload(r, archive.subspan(sizeof(Header))))
        return e;
    archive_entry* e = nullptr;
    std::uint64_t total = 0;
    std::vector<char> buf(1 << 16);
    int rc;
    while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
        if (auto bad = check_entry(e))
            return bad;
        const fs::path target = dir / normalised(archive_entry_pathname(e));
        std::error_code ec;
        if (archive_entry_filetype(e) == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec)
                return fmt::format("cannot create {}: {}", target.string(), ec.message());
            continue;
        }
        // A tar need not list a file's folders, so they are made here; folders that already exist
        // are no error.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message());
        // Drops setuid, setgid, sticky and the write bits of group and others, and lets the owner
        // read and write: 0777 becomes 0755, 0444 becomes 0644. The umask can narrow this at
        // open(), hence the fchmod() at the end.
        const unsigned mode = (static_cast<unsigned>(archive_entry_perm(e)) & 0755) | 0600;
        // O_NOFOLLOW and O_EXCL: a member never writes through a link or over
        // another member.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0)
            return fmt::format("cannot create {}: {}", target.string(), std::strerror(errno));
        for (;;) {
            la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
            if (n < 0) {
                ::close(fd);
                return fmt::format("archive is damaged: {}", error_of(r.a));
            }
            if (n == 0)
                break;
            total += static_cast<std::uint64_t>(n);
            if (total > kMaxUnpacked) {
                ::close(fd);
                return std::string("archive unpacks to more than 512 MiB");
            }
            const char* p = buf.data();
            while (n > 0) {
                ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    ::close(fd);
                    return fmt::format("cannot write {}: {}", target.string(), std::strerror(errno));
                }
                p += w;
                n -= w;
            }
        }
        ::fchmod(fd, mode);
        // close() can be the first call to report a write error, so its result counts as well.
        if (::close(fd) != 0)
            return fmt::format("cannot write {}: {}", target.string(), std::strerror(errno));
    }
    if (rc != ARCHIVE_EOF)
        return fmt::format("archive is damaged: {}", error_of(r.a));
    return std::nullopt;
}

} // namespace zelapp
