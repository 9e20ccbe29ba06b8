// The DMA memory pool: one mapped region of /dev/dma, handed out in pieces.
#include "storage/dma.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <utility>

#include "platform/nodes.hpp"

// Maps one DMA region and lends out pieces that carry both a CPU address and a bus address. An
// alloc owns the region and an externalalloc that tracks its free ranges; allocate() wraps a range
// in an allocation, whose reset or destruction passes the address back to release(). The pool's
// mutex guards the range bookkeeping, so pieces can be taken and returned from different threads.
std::shared_ptr<dma::alloc> dma_alloc;

namespace dma {

namespace {
// The driver's query for the bus address of the region (read, 4 bytes).
constexpr unsigned long kGetPhysicalAddress = 0x8004F000;
} // namespace

dma::dma(std::uint32_t size)
{
    int fd = platform::open_node("/dev/dma", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fmt::print("Failed to open /dev/dma\n");
        return;
    }
    void* mapped = platform::map_memory(fd, 0, size);
    if (mapped == nullptr) {
        // Saved first, because closing the node may overwrite errno.
        int e = errno;
        platform::close_node(fd);
        fmt::print("Failed to mmap dma {} {}\n", e, std::strerror(e));
        return;
    }
    std::uint32_t bus32 = 0;
    if (platform::ioctl_node(fd, kGetPhysicalAddress, &bus32) < 0) {
        int e = errno;
        platform::unmap_memory(mapped, size);
        platform::close_node(fd);
        fmt::print("Get physical address failed: {} {}\n", e, std::strerror(e));
        return;
    }
    // The members are set only once every step has succeeded, so an early return leaves the region
    // empty and not owned.
    virt = mapped;
    bus = bus32;
    this->size = size;
    owned = true;
    // The mapping outlives the descriptor, so a failed close keeps the region.
    if (platform::close_node(fd) < 0) {
        int e = errno;
        fmt::print("Failed to close: {} {}\n", e, std::strerror(e));
    } else {
        fmt::print("Successfully mapped {} {:X}\n", virt, bus);
    }
    std::fflush(stdout);
}

// The initializers test the parameters, not the members: a null address or a zero size makes both
// empty. owned stays false, so the destructor leaves the memory mapped.
dma::dma(void* virt, std::uint32_t bus, std::uint32_t size)
    : virt(size != 0 ? virt : nullptr), bus(bus), size(virt != nullptr ? size : 0)
{}

dma::~dma()
{
    if (owned && virt != nullptr)
        platform::unmap_memory(virt, size);
}

allocation::allocation(allocation&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), virt(std::exchange(other.virt, nullptr)),
      bus(std::exchange(other.bus, 0))
{}

allocation& allocation::operator=(allocation&& other) noexcept
{
    // Without this check a self-move would give the piece back through reset().
    if (this != &other) {
        reset();
        owner = std::exchange(other.owner, nullptr);
        virt = std::exchange(other.virt, nullptr);
        bus = std::exchange(other.bus, 0);
    }
    return *this;
}

allocation::~allocation() { reset(); }

void allocation::reset()
{
    // virt is cleared afterwards, so a second reset, or the destructor after one, releases
    // nothing.
    if (virt != nullptr && owner != nullptr)
        owner->release(virt);
    virt = nullptr;
    bus = 0;
}

// region is declared before allocator and so is built first, which the allocator's arguments rely
// on. If mapping failed, the size is 0, the allocator has no free block and each request comes
// back empty.
alloc::alloc(std::uint32_t size, std::uint32_t default_alignment)
    : alignment(default_alignment), region(size), allocator(reinterpret_cast<std::uintptr_t>(region.virt), region.size)
{}

alloc::alloc(void* virt, std::uint32_t bus, std::uint32_t size, std::uint32_t default_alignment)
    : alignment(default_alignment), region(virt, bus, size),
      allocator(reinterpret_cast<std::uintptr_t>(region.virt), region.size)
{}

allocation alloc::allocate(std::uint32_t size, std::uint32_t align)
{
    std::uintptr_t a;
    {
        std::lock_guard<std::mutex> hold(lock);
        a = allocator.alloc_aligned(size, align);
    }
    // 0 also stands for a size of 0 or an alignment that is not a power of two.
    if (a == 0) {
        fmt::print("DMA out of memory\n");
        std::fflush(stdout);
        return allocation(this, nullptr, 0);
    }
    // The same offset applies on both sides: with the region at 0x7000 and bus 0x1000, a piece at
    // 0x7200 gets bus 0x1200. Alignment is applied to the virtual address, so the bus address
    // shares it only if both region starts are equally aligned.
    auto offset = static_cast<std::uint32_t>(a - reinterpret_cast<std::uintptr_t>(region.virt));
    return allocation(this, reinterpret_cast<void*>(a), region.bus + offset);
}

std::uint32_t alloc::free_total()
{
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<std::uint32_t>(allocator.free_total());
}

// A request above this fails even when free_total() is larger, since the free bytes may be
// scattered. The figure can be outdated once the lock is dropped.
std::uint32_t alloc::largest_free()
{
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<std::uint32_t>(allocator.largest_free());
}

void alloc::release(void* virt)
{
    std::lock_guard<std::mutex> hold(lock);
    allocator.free(reinterpret_cast<std::uintptr_t>(virt));
}

} // namespace dma
