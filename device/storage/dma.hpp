#pragma once
// Physically contiguous memory that the NVMe controller reads and writes by
// bus address. One region of /dev/dma is mapped once and handed out in
// pieces; every buffer of a disk transfer (queues, PRP lists, file-system
// images, host upload and download buffers) is such a piece.
#include <cstdint>
#include <memory>
#include <mutex>

#include "storage/externalalloc.hpp"

namespace dma {

// The mapped region. If opening, mapping or the bus-address query fails the
// region is empty (virt == nullptr, size == 0) and the failure was logged.
class dma {
public:
    explicit dma(std::uint32_t size);
    // Adopts memory that is already mapped (not unmapped on destruction).
    // For tests and for callers that own the mapping themselves.
    dma(void* virt, std::uint32_t bus, std::uint32_t size);
    ~dma();
    dma(const dma&) = delete;
    dma& operator=(const dma&) = delete;

    void* virt = nullptr;   // mapping address
    std::uint32_t bus = 0;  // bus address of the first byte
    std::uint32_t size = 0; // bytes

private:
    bool owned = false; // unmapped on destruction
};

class alloc;

// One piece of the pool. Move-only; destroying it with a non-null virt
// returns the piece to its owner. Must not outlive its pool.
class allocation {
public:
    allocation() = default;
    allocation(alloc* owner, void* virt, std::uint32_t bus) : owner(owner), virt(virt), bus(bus) {}
    allocation(allocation&& other) noexcept;
    allocation& operator=(allocation&& other) noexcept;
    allocation(const allocation&) = delete;
    allocation& operator=(const allocation&) = delete;
    ~allocation();

    explicit operator bool() const { return virt != nullptr; }
    template <class T> T* as() const { return static_cast<T*>(virt); }

    // Returns the piece now; the allocation becomes empty.
    void reset();

    alloc* owner = nullptr;
    void* virt = nullptr;  // null when the request failed
    std::uint32_t bus = 0; // region bus + (virt - mapping address)
};

// The pool over one region.
class alloc {
public:
    // Maps a region of `size` bytes and makes it one free extent.
    alloc(std::uint32_t size, std::uint32_t default_alignment);
    // Manages memory that is already mapped (see dma::dma adopting form).
    alloc(void* virt, std::uint32_t bus, std::uint32_t size, std::uint32_t default_alignment);
    alloc(const alloc&) = delete;
    alloc& operator=(const alloc&) = delete;

    // Best fit at an aligned address; alignment must be a non-zero power of
    // two. On failure logs "DMA out of memory\n" and returns an empty piece.
    allocation allocate(std::uint32_t size, std::uint32_t alignment);
    // Same at the pool's default alignment.
    allocation allocate(std::uint32_t size) { return allocate(size, alignment); }

    std::uint32_t free_total();
    std::uint32_t largest_free();

    const std::uint32_t alignment; // default alignment: the controller's page size
    const dma region;

private:
    friend class allocation;
    void release(void* virt);

    std::mutex lock; // held only for the allocator operation
    externalalloc<std::uintptr_t> allocator;
};

} // namespace dma

// The single pool, created by nvme::init and let go by nvme::shutdown. Shared:
// memory that outlives the engine (a download's chunks still queued on the
// data channel) holds the pool, so a piece never returns to a pool that is
// gone.
extern std::shared_ptr<dma::alloc> dma_alloc;
