#pragma once
// Reader of the data pack appended to the plug-in file: the stored files'
// bytes, then a directory of 64-byte entries, then the entry count and the
// magic as the file's last 8 bytes (layout in data_pack.hpp). The pack is
// read from the end, so the library in front of it stays untouched.
//
// A damaged or hostile pack never makes the reader touch bytes outside the
// file: a directory or sizes that do not fit fail with "Missing data pack!",
// a stored file that is not all there with "File too short".
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace StreamCask {

// A read-only memory mapping of part of a file. It owns the operating
// system's view and unmaps it when destroyed or when unmap() is called;
// data() points at the requested first byte inside the view.
class MappedRegion {
public:
    MappedRegion() = default;
    MappedRegion(MappedRegion&& other) noexcept;
    MappedRegion& operator=(MappedRegion&& other) noexcept;
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;
    ~MappedRegion() { unmap(); }

    // Maps `size` bytes of the file at `path` from `offset`; a size of 0
    // means up to the end of the file. Fails with "File open for memmap
    // failed ({})" (errno), "File too short", "mmap failed ({})" (errno).
    static MappedRegion map(const std::string& path, std::uint64_t offset, std::uint64_t size);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Start of the operating system's view (page-aligned), what unmap releases.
    const void* view() const { return view_; }
    bool mapped() const { return view_ != nullptr; }
    void unmap();

private:
    const std::uint8_t* data_ = nullptr;
    void* view_ = nullptr;
    std::size_t view_size_ = 0;
    std::size_t size_ = 0;
};

class FilePackLoader {
public:
    // Opens the file (a UTF-8 path) and reads the pack's directory. Fails
    // with "Missing data pack!" when the file cannot be opened, is shorter
    // than the trailer, has the wrong magic or a directory that does not fit.
    explicit FilePackLoader(const std::string& path);

    // A stored file's bytes. Fails with "FilePackLoader is not initialised",
    // "Requested non existent file" or "File too short".
    std::vector<std::uint8_t> readFile(const std::string& name);
    // A stored file mapped read-only (MappedRegion::map's failures, and those
    // of the lookup).
    MappedRegion mapFile(const std::string& name);

    // The directory, entry 0 first.
    const std::vector<std::string>& names() const { return names_; }
    std::uint64_t offset(std::size_t i) const { return offsets_.at(i); }
    std::uint32_t size(std::size_t i) const { return sizes_.at(i); }

private:
    // Index of the first entry named `name`.
    std::size_t find(const std::string& name) const;

    std::vector<std::string> names_;
    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint32_t> sizes_;
    std::ifstream stream_;
    std::string path_;
};

} // namespace StreamCask
