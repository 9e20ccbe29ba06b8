#pragma once
// Allocator for address ranges outside the process heap: blocks of the disk
// and bytes of the DMA region. All bookkeeping lives in two ordered sets in
// ordinary memory; the managed space itself is never touched.
//
// The range is tiled by blocks, each free or allocated. Free blocks are also
// in a free index ordered by (length, address), so best fit is one lower
// bound, and no two free blocks are ever adjacent (every operation merges).
// Address 0 means "nothing allocated": a managed range must not contain
// address 0 (it may end exactly at the top of T).
#include <concepts>
#include <cstddef>
#include <iterator>
#include <set>

template <std::unsigned_integral T> class externalalloc {
public:
    struct block {
        T addr;
        T len;
        mutable bool free; // not part of the order
    };
    struct addrcompare {
        using is_transparent = void;
        bool operator()(const block& a, const block& b) const { return a.addr < b.addr; }
        bool operator()(const block& a, T b) const { return a.addr < b; }
        bool operator()(T a, const block& b) const { return a < b.addr; }
    };
    // Entry of the free index.
    struct free_entry {
        T len;
        T addr;
    };
    struct lencompare {
        bool operator()(const free_entry& a, const free_entry& b) const
        {
            return a.len != b.len ? a.len < b.len : a.addr < b.addr;
        }
    };
    using block_set = std::set<block, addrcompare>;
    using free_set = std::set<free_entry, lencompare>;
    using position = typename block_set::iterator;

    externalalloc() = default;
    // The whole range [start, start + len) as one free block.
    externalalloc(T start, T len)
    {
        if (len != 0) {
            blocks_.insert(block{start, len, true});
            free_.insert(free_entry{len, start});
            free_total_ = len;
        }
    }

    // Best fit: the smallest free block that holds len, the lowest address
    // among equals; takes the front of it. 0 if none fits (or len is 0).
    T alloc(T len)
    {
        if (len == 0)
            return 0;
        auto fit = free_.lower_bound(free_entry{len, 0});
        if (fit == free_.end())
            return 0;
        T addr = fit->addr;
        free_.erase(fit);
        alloc_block(addr, len, blocks_.find(addr));
        return addr;
    }

    // Best fit at an address that is a multiple of alignment (a non-zero
    // power of two). When the best fit for len cannot hold an aligned piece,
    // searches again for len + alignment - 1, which always can.
    T alloc_aligned(T len, T alignment)
    {
        if (len == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0)
            return 0;
        auto fit = free_.lower_bound(free_entry{len, 0});
        if (fit == free_.end())
            return 0;
        T mis = fit->addr & (alignment - 1);
        if (mis != 0 && fit->len - len < alignment - mis) {
            if (len > static_cast<T>(~T(0)) - (alignment - 1))
                return 0;
            fit = free_.lower_bound(free_entry{static_cast<T>(len + alignment - 1), 0});
            if (fit == free_.end())
                return 0;
        }
        T addr = fit->addr;
        T a = static_cast<T>(addr + ((alignment - (addr & (alignment - 1))) & (alignment - 1)));
        free_.erase(fit);
        alloc_block(a, len, blocks_.find(addr));
        return a;
    }

    // Reserves [addr, addr + len), which must lie inside one free block.
    // Returns addr, or 0 and changes nothing.
    T alloc_at(T addr, T len)
    {
        if (len == 0)
            return 0;
        auto it = blocks_.upper_bound(addr);
        if (it == blocks_.begin())
            return 0;
        --it;
        T off = addr - it->addr;
        if (!it->free || off >= it->len || it->len - off < len)
            return 0;
        free_.erase(free_entry{it->len, it->addr});
        alloc_block(addr, len, it);
        return addr;
    }

    // Carves [addr, addr + len) out of the free block at pos, which the
    // caller has already removed from the free index.
    void alloc_block(T addr, T len, position pos)
    {
        const T h = pos->addr;
        const T l = pos->len;
        free_total_ -= len;
        if (addr == h && len == l) {
            pos->free = false;
            return;
        }
        auto next = blocks_.erase(pos);
        const T head_len = addr - h;
        if (head_len + len < l) {
            T tail = static_cast<T>(addr + len);
            T tail_len = l - head_len - len;
            if (next != blocks_.end() && next->free) {
                free_.erase(free_entry{next->len, next->addr});
                tail_len += next->len;
                next = blocks_.erase(next);
            }
            next = insert_free(next, tail, tail_len);
        }
        auto mine = blocks_.insert(next, block{addr, len, false});
        if (head_len != 0) {
            T head = h;
            T len_head = head_len;
            if (mine != blocks_.begin()) {
                auto prev = std::prev(mine);
                if (prev->free) {
                    free_.erase(free_entry{prev->len, prev->addr});
                    head = prev->addr;
                    len_head += prev->len;
                    blocks_.erase(prev);
                }
            }
            insert_free(mine, head, len_head);
        }
    }

    // Returns the allocated block that starts at addr and merges it with its
    // free neighbours. Any other address changes nothing and returns false.
    bool free(T addr)
    {
        auto it = blocks_.find(addr);
        if (it == blocks_.end() || it->free)
            return false;
        T start = addr;
        T len = it->len;
        free_total_ += len;
        auto next = blocks_.erase(it);
        if (next != blocks_.begin()) {
            auto prev = std::prev(next);
            if (prev->free) {
                free_.erase(free_entry{prev->len, prev->addr});
                start = prev->addr;
                len += prev->len;
                blocks_.erase(prev);
            }
        }
        if (next != blocks_.end() && next->free) {
            free_.erase(free_entry{next->len, next->addr});
            len += next->len;
            next = blocks_.erase(next);
        }
        insert_free(next, start, len);
        return true;
    }

    T largest_free() const { return free_.empty() ? 0 : std::prev(free_.end())->len; }
    T free_total() const { return free_total_; }

    // Read-only views for checks and diagnostics.
    const block_set& blocks() const { return blocks_; }
    const free_set& free_index() const { return free_; }

private:
    position insert_free(position hint, T addr, T len)
    {
        free_.insert(free_entry{len, addr});
        return blocks_.insert(hint, block{addr, len, true});
    }

    block_set blocks_;
    free_set free_;
    T free_total_ = 0;
};
