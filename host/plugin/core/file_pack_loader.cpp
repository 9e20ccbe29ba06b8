#include "file_pack_loader.hpp"

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_pack.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask {

namespace {

std::uint32_t le32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

} // namespace

// ---- MappedRegion ----------------------------------------------------------------

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), view_(std::exchange(other.view_, nullptr)),
      view_size_(std::exchange(other.view_size_, 0)), size_(std::exchange(other.size_, 0))
{}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept
{
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        view_ = std::exchange(other.view_, nullptr);
        view_size_ = std::exchange(other.view_size_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedRegion::unmap()
{
    if (view_) ::munmap(view_, view_size_);
    data_ = nullptr;
    view_ = nullptr;
    view_size_ = 0;
    size_ = 0;
}

MappedRegion MappedRegion::map(const std::string& path, std::uint64_t offset, std::uint64_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ExceptionFormat("File open for memmap failed ({})", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw ExceptionFormat("File open for memmap failed ({})", err);
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
        if (offset >= fileSize) {
            ::close(fd);
            throw ExceptionFormat("File too short");
        }
        size = fileSize - offset;
    }
    if (offset > fileSize || size > fileSize - offset) {
        ::close(fd);
        throw ExceptionFormat("File too short");
    }
    // The view starts at the offset rounded down to the mapping granularity.
    const auto granularity = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t viewStart = offset / granularity * granularity;
    const std::uint64_t viewSize = offset - viewStart + size;
    void* view = ::mmap(nullptr, viewSize, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(viewStart));
    const int err = errno;
    // The view stays valid without the descriptor.
    ::close(fd);
    if (view == MAP_FAILED) throw ExceptionFormat("mmap failed ({})", err);

    MappedRegion r;
    r.view_ = view;
    r.view_size_ = viewSize;
    r.data_ = static_cast<const std::uint8_t*>(view) + (offset - viewStart);
    r.size_ = size;
    return r;
}

// ---- FilePackLoader ----------------------------------------------------------------

FilePackLoader::FilePackLoader(const std::string& path) : path_(path)
{
    stream_.open(std::filesystem::u8path(path), std::ios::binary);
    char trailer[pack::kTrailerSize] = {};
    std::uint64_t fileSize = 0;
    if (stream_) {
        stream_.seekg(0, std::ios::end);
        const auto end = stream_.tellg();
        if (end >= static_cast<std::streamoff>(pack::kTrailerSize)) {
            fileSize = static_cast<std::uint64_t>(end);
            stream_.seekg(static_cast<std::streamoff>(fileSize - pack::kTrailerSize));
            stream_.read(trailer, sizeof trailer);
        }
    }
    if (!stream_ || fileSize == 0 || le32(trailer + 4) != pack::kMagic) throw ExceptionFormat("Missing data pack!");

    const std::uint32_t count = le32(trailer);
    const std::uint64_t directory = pack::kEntrySize * std::uint64_t{count};
    // A directory that does not fit in the file is no pack of ours.
    if (directory > fileSize - pack::kTrailerSize) throw ExceptionFormat("Missing data pack!");

    names_.resize(count);
    offsets_.resize(count);
    sizes_.resize(count);
    std::uint64_t end = fileSize - pack::kTrailerSize - directory;
    for (std::uint32_t i = count; i-- > 0;) {
        char entry[pack::kEntrySize];
        stream_.seekg(static_cast<std::streamoff>(fileSize - pack::kTrailerSize - pack::kEntrySize * (count - i)));
        stream_.read(entry, sizeof entry);
        if (!stream_) throw ExceptionFormat("File too short");
        const std::uint32_t size = le32(entry);
        // Sizes that add up to more than lies before the directory would put
        // a file before the start of this one.
        if (size > end) throw ExceptionFormat("Missing data pack!");
        std::size_t nameLength = 0;
        while (nameLength < pack::kNameSize && entry[4 + nameLength] != '\0') ++nameLength;
        end -= size;
        names_[i].assign(entry + 4, nameLength);
        offsets_[i] = end;
        sizes_[i] = size;
    }
}

std::size_t FilePackLoader::find(const std::string& name) const
{
    if (!stream_.is_open()) throw ExceptionFormat("FilePackLoader is not initialised");
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return i;
    throw ExceptionFormat("Requested non existent file");
}

std::vector<std::uint8_t> FilePackLoader::readFile(const std::string& name)
{
    const std::size_t i = find(name);
    std::vector<std::uint8_t> bytes(sizes_[i]);
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offsets_[i]));
    stream_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The file may have shrunk since the directory was read.
    if (static_cast<std::size_t>(stream_.gcount()) != bytes.size()) throw ExceptionFormat("File too short");
    return bytes;
}

MappedRegion FilePackLoader::mapFile(const std::string& name)
{
    const std::size_t i = find(name);
    // An empty entry maps to nothing (a size of 0 would mean "to the end").
    if (sizes_[i] == 0) return MappedRegion();
    return MappedRegion::map(path_, offsets_[i], sizes_[i]);
}

} // namespace StreamCask
