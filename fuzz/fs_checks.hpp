#pragma once
// The soundness of a mounted file system, as the file-system tests check it
// (expect_consistent), for fuzz targets: a broken rule aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "storage/filesystem.hpp"

namespace fuzz {

[[noreturn]] inline void broken(const char* what)
{
    std::fprintf(stderr, "fuzz: broken invariant: %s\n", what);
    std::abort();
}

// The checks of the file-system tests' expect_consistent, for a state
// mounted from a disk of `N` blocks.
inline void check_sound(filesystem& fs, std::uint64_t N)
{
    const std::uint64_t first = fs.data_area_start();
    std::vector<file_segment> used;
    std::set<std::uint64_t> ids;
    bool any = false;
    std::uint64_t prev = 0;
    for (const auto& f : fs.get_all_files()) {
        if (any && f.id <= prev)
            broken("files out of id order");
        if (!ids.insert(f.id).second)
            broken("two files with one id");
        any = true;
        prev = f.id;
        used.push_back(f.meta_extent);
        used.insert(used.end(), f.segments().begin(), f.segments().end());
    }
    std::sort(used.begin(), used.end(), [](const file_segment& a, const file_segment& b) { return a.start < b.start; });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
        if (used[i].start >= used[i].end)
            broken("an empty or reversed extent");
        if (used[i].start < first || used[i].end > N)
            broken("an extent outside the data area");
        if (i > 0 && used[i - 1].end > used[i].start)
            broken("two extents share a block");
        total += used[i].end - used[i].start;
    }
    // The allocator's count: free_blocks() reports 0 on a disk left read only.
    if (total + fs.filealloc.free_total() != N - first)
        broken("allocated plus free is not the data area");
    if (fs.writable() && fs.free_blocks() != fs.filealloc.free_total())
        broken("free_blocks() is not the allocator's count");
    std::vector<file_segment> reserved, merged;
    for (const auto& b : fs.filealloc.blocks()) {
        if (b.free)
            continue;
        if (!reserved.empty() && reserved.back().end == b.addr)
            reserved.back().end += b.len;
        else
            reserved.push_back({b.addr, b.addr + b.len});
    }
    for (const auto& u : used) {
        if (!merged.empty() && merged.back().end == u.start)
            merged.back().end = u.end;
        else
            merged.push_back(u);
    }
    if (reserved != merged)
        broken("allocator and files disagree");
}

} // namespace fuzz
