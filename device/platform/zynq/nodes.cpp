// The instrument itself: device nodes are the real ones and registers are
// volatile loads and stores on pages mapped from them. Physical addresses
// above 2 GiB (DevCfg, USB) need a 64-bit file offset on the 32-bit ARM, hence
// mmap64.
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/nodes.hpp"

namespace platform {
namespace {

class MappedRegisters final : public Registers {
public:
    MappedRegisters(void* mapping, std::size_t page_offset)
        : mapping_(mapping),
          base_(reinterpret_cast<volatile std::uint32_t*>(static_cast<unsigned char*>(mapping) + page_offset))
    {}
    std::uint32_t read(std::uint32_t offset) const override { return base_[offset / 4]; }
    void write(std::uint32_t offset, std::uint32_t value) override { base_[offset / 4] = value; }
    void* mapping() const { return mapping_; }
    std::size_t page_offset() const
    {
        return static_cast<std::size_t>(reinterpret_cast<const volatile unsigned char*>(base_) -
                                        static_cast<unsigned char*>(mapping_));
    }

private:
    void* mapping_;
    volatile std::uint32_t* base_;
};

} // namespace

std::string path(std::string_view instrument_path) { return std::string(instrument_path); }

int open_node(const char* instrument_path, int flags) { return ::open(instrument_path, flags, 0666); }

int ioctl_node(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

int close_node(int fd) { return ::close(fd); }

Registers* map_registers(int fd, std::uint64_t offset, std::size_t length)
{
    // mmap wants a page-aligned offset; a window inside a page is reached
    // through the page that holds it.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t aligned = offset & ~(page - 1);
    const auto inside = static_cast<std::size_t>(offset - aligned);
    void* p = ::mmap64(nullptr, length + inside, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off64_t>(aligned));
    if (p == MAP_FAILED)
        return nullptr;
    auto* window = new (std::nothrow) MappedRegisters(p, inside);
    if (!window) {
        ::munmap(p, length + inside);
        errno = ENOMEM;
    }
    return window;
}

void unmap_registers(Registers* window, std::size_t length)
{
    auto* mapped = static_cast<MappedRegisters*>(window);
    if (!mapped)
        return;
    ::munmap(mapped->mapping(), length + mapped->page_offset());
    delete mapped;
}

void* map_memory(int fd, std::uint64_t offset, std::size_t length)
{
    void* p = ::mmap64(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off64_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
}

int unmap_memory(void* address, std::size_t length) { return ::munmap(address, length); }

} // namespace platform
