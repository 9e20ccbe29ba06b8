// DMA windows: what memory the controller may reach and at which bus addresses.
#include <cerrno>

#include "libnvm/internal.hpp"

std::uint64_t nvm_dma::ioaddr(std::size_t offset) const
{
    if (contiguous)
        return ioaddrs[0] + offset;
    return ioaddrs[offset / page_size] + offset % page_size;
}

int nvm_dma_map(nvm_dma_ptr& out, const nvm_ctrl& ctrl, void* vaddr, std::size_t size,
                std::span<const std::uint64_t> ioaddrs)
{
    out.reset();
    if (!vaddr || size == 0 || ioaddrs.empty())
        return EINVAL;
    std::size_t page = ctrl.page_size;
    bool contiguous = ioaddrs.size() == 1;
    if (!contiguous) {
        if (ioaddrs.size() * page < size)
            return EINVAL;
        for (std::uint64_t a : ioaddrs)
            if (a % page)
                return EINVAL;
    }
    nvm_dma_ptr dma(new nvm_dma);
    dma->vaddr = vaddr;
    dma->size = size;
    dma->page_size = page;
    dma->contiguous = contiguous;
    dma->ioaddrs.assign(ioaddrs.begin(), ioaddrs.end());
    out = std::move(dma);
    return 0;
}

void nvm_dma_unmap(nvm_dma_ptr& dma) { dma.reset(); }

void nvm_dma_deleter::operator()(nvm_dma* dma) const { delete dma; }
