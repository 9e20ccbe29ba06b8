// The extent allocator against a brute-force model, plus the listed cases.
#include "storage/externalalloc.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks the allocator's own invariants and returns its free extents.
template <class T> std::vector<std::pair<T, T>> check_invariants(const externalalloc<T>& a, T start, T len)
{
    std::vector<std::pair<T, T>> free_blocks;
    // The cursor holds where the next block has to begin. With start 100 and len 30, blocks (100,
    // 10) and (110, 20) move it to 110 and then 130. A hole or an overlap shows at the first block
    // that is out of place.
    T expect = start;
    T used = 0;
    T free_sum = 0;
    bool prev_free = false;
    bool first = true;
    for (const auto& b : a.blocks()) {
        EXPECT_EQ(b.addr, expect) << "blocks must tile the range without gaps";
        EXPECT_NE(b.len, T(0)) << "zero-length block at " << b.addr;
        if (!first) {
            EXPECT_FALSE(prev_free && b.free) << "adjacent free blocks at " << b.addr;
        }
        if (b.free) {
            free_blocks.emplace_back(b.addr, b.len);
            free_sum += b.len;
            // The lookup key puts the length before the address. This finds each free block in the
            // index. The size comparison after the loop covers the other direction, so together
            // they prove that the two sets match one to one.
            EXPECT_EQ(a.free_index().count({b.len, b.addr}), 1u) << "free block missing from free index";
        }
        // For a range that ends at the top of T, the last block's end wraps to 0. T is unsigned,
        // so the wrap is well defined, and the value is not read again after the last block.
        expect = static_cast<T>(b.addr + b.len);
        used += b.len;
        prev_free = b.free;
        first = false;
    }
    EXPECT_EQ(used, len) << "blocks must cover the whole range";
    EXPECT_EQ(a.free_index().size(), free_blocks.size()) << "free index holds entries that are not free blocks";
    EXPECT_EQ(a.free_total(), free_sum);
    T largest = 0;
    for (auto& [addr, l] : free_blocks)
        largest = std::max(largest, l);
    EXPECT_EQ(a.largest_free(), largest);
    return free_blocks;
}

// Brute force: one cell per address, each free (0) or owned by the
// allocation that starts at some address.
template <class T> class model {
public:
    model(T start, std::size_t len) : start_(start), cells_(len, false) {}

    // Maximal free runs, by address.
    std::vector<std::pair<T, T>> runs() const
    {
        std::vector<std::pair<T, T>> out;
        std::size_t i = 0;
        while (i < cells_.size()) {
            if (cells_[i]) {
                ++i;
                continue;
            }
            std::size_t j = i;
            // j stops at the first taken cell or at the end of the range, so the run is as long as
            // it can be. With start 100, 30 cells and cells 10 to 14 taken, the result is (100,
            // 10) and (115, 15).
            while (j < cells_.size() && !cells_[j])
                ++j;
            out.emplace_back(static_cast<T>(start_ + i), static_cast<T>(j - i));
            i = j;
        }
        return out;
    }

    // Smallest run holding len, lowest address among equals.
    const std::pair<T, T>* best(const std::vector<std::pair<T, T>>& rs, std::uint64_t len) const
    {
        // The result points into rs, so the caller has to keep that vector alive while it uses the
        // pointer. A null result means that no run is long enough.
        const std::pair<T, T>* pick = nullptr;
        // The strict comparison keeps the earlier run when two are equally long. As runs() lists
        // them by address, the lowest address wins a tie.
        for (const auto& r : rs)
            if (r.second >= len && (pick == nullptr || r.second < pick->second))
                pick = &r;
        return pick;
    }

    T alloc(T len)
    {
        // Zero doubles as the failure result, which works because the tested ranges start above
        // address 0.
        if (len == 0)
            return 0;
        auto rs = runs();
        auto* r = best(rs, len);
        if (r == nullptr)
            return 0;
        // take() changes the cells but not the local list of runs, so r->first is still the old
        // start of the hole when it is returned.
        take(r->first, len);
        return r->first;
    }

    T alloc_aligned(T len, T alignment)
    {
        // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and is
        // refused. Zero needs its own test because it would pass the bit test.
        if (len == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0)
            return 0;
        auto rs = runs();
        auto* r = best(rs, len);
        if (r == nullptr)
            return 0;
        // The plain best fit is tried first and kept if the request still fits after the padding
        // up to the next aligned address. For a hole at 12296, length 100 and alignment 4096, mis
        // is 8, so the hole must hold 100 + 4096 - 8 = 4188.
        std::uint64_t mis = r->first % alignment;
        // The second search asks for the worst-case padding, alignment - 1, so whatever it finds
        // is long enough at any start. It can pass over a shorter hole that happens to be aligned.
        // The test compares exact addresses, so the allocator has to make the same choice.
        if (mis != 0 && r->second < std::uint64_t(len) + alignment - mis)
            r = best(rs, std::uint64_t(len) + alignment - 1);
        if (r == nullptr)
            return 0;
        // Rounds up to the next multiple in 64 bits, so the sum cannot wrap for a u32 range near
        // the top of its type. 12296 with alignment 4096 gives 16384.
        std::uint64_t a = (std::uint64_t(r->first) + alignment - 1) / alignment * alignment;
        take(static_cast<T>(a), len);
        return static_cast<T>(a);
    }

    T alloc_at(T addr, T len)
    {
        // The lower bound is tested before the subtraction, which would wrap for an address below
        // the start. The sum is widened to 64 bits so that a u32 request cannot wrap back into the
        // range.
        if (len == 0 || addr < start_ || std::uint64_t(addr - start_) + len > cells_.size())
            return 0;
        for (std::size_t i = addr - start_; i < std::size_t(addr - start_) + len; ++i)
            if (cells_[i])
                return 0;
        take(addr, len);
        return addr;
    }

    void free(T addr)
    {
        // Only the exact start of an allocation matches. An address inside one, or one already
        // freed, leaves the model untouched.
        auto it = allocs_.find(addr);
        if (it == allocs_.end())
            return;
        for (std::size_t i = addr - start_; i < std::size_t(addr - start_) + it->second; ++i)
            cells_[i] = false;
        allocs_.erase(it);
    }

    const std::map<T, T>& allocs() const { return allocs_; }

private:
    // The caller has already checked that the cells are free. Cells and map are updated together
    // here, and free() undoes both.
    void take(T addr, T len)
    {
        for (std::size_t i = addr - start_; i < std::size_t(addr - start_) + len; ++i)
            cells_[i] = true;
        allocs_[addr] = len;
    }

    T start_;
    std::vector<bool> cells_;
    // Start address to length. The cells alone cannot show where one allocation ends and a
    // neighbouring one begins, so free() needs this to know how much to release.
    std::map<T, T> allocs_;
};

// Both sets, for checking that a failed operation changed nothing.
template <class T> std::vector<std::tuple<T, T, bool>> snapshot(const externalalloc<T>& a)
{
    std::vector<std::tuple<T, T, bool>> out;
    for (const auto& b : a.blocks())
        out.emplace_back(b.addr, b.len, b.free);
    for (const auto& f : a.free_index())
        out.emplace_back(f.addr, f.len, true);
    return out;
}

template <class T> void expect_same(const externalalloc<T>& a, const model<T>& m, T start, T len)
{
    auto free_blocks = check_invariants(a, start, len);
    EXPECT_EQ(free_blocks, m.runs());
    // Comparing free runs is not enough: two neighbouring allocations wrongly joined into one
    // would leave the same runs. The map of starts and lengths catches that.
    std::map<T, T> allocated;
    for (const auto& b : a.blocks())
        if (!b.free)
            allocated[b.addr] = b.len;
    EXPECT_EQ(allocated, m.allocs());
}

template <class T> class ExternalAllocProperty : public testing::Test {};

using AddressTypes = testing::Types<std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(ExternalAllocProperty, AddressTypes);

// Random alloc, alloc_aligned, alloc_at and free against the model; the
// range sits high in the address type so wide values are exercised, and for
// u32 one range ends exactly at the top of the type.
TYPED_TEST(ExternalAllocProperty, MatchesBruteForceModel)
{
    using T = TypeParam;
    // The second range starts at max - 1023 and holds 1024 addresses, so its last address is max
    // itself. The 12 added to the third start keeps it off every multiple of 8 and above, so
    // aligned requests there need padding.
    const std::vector<std::pair<T, T>> ranges = {
        {T(1000), T(700)},
        {T(std::numeric_limits<T>::max() - 1023), T(1024)},
        {T(T(1) << (sizeof(T) * 8 - 2)) + 12, T(2000)},
    };
    // 0, 3 and 6 are not powers of two and must be refused by both sides.
    const T alignments[] = {0, 1, 2, 3, 4, 6, 8, 16, 64, 256};
    for (auto [start, len] : ranges) {
        for (unsigned seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE("start " + std::to_string(start) + " seed " + std::to_string(seed));
            std::mt19937_64 rng(seed);
            externalalloc<T> a(start, len);
            model<T> m(start, len);
            std::vector<T> live;
            // One request in eight has length zero, one in eight is up to 200 long, and the others
            // are 1 to 24, which keeps the range fragmented.
            auto size = [&]() -> T {
                switch (rng() % 8) {
                case 0: return T(0);
                case 1: return T(1 + rng() % 200);
                default: return T(1 + rng() % 24);
                }
            };
            for (int step = 0; step < 2500 && !testing::Test::HasFailure(); ++step) {
                unsigned op = rng() % 10;
                // Drift towards frees when the space is mostly used.
                if (live.size() > 40 && op < 6)
                    op = 6 + op % 4;
                // Out of ten draws, three go to alloc, two to alloc_aligned, one to alloc_at,
                // three to freeing a live block and one to freeing an arbitrary address. With
                // nothing live, the free draws fall through to the last branch as well.
                if (op < 3) {
                    T l = size();
                    T got = a.alloc(l);
                    ASSERT_EQ(got, m.alloc(l)) << "alloc " << l;
                    if (got != 0)
                        live.push_back(got);
                } else if (op < 5) {
                    T l = size();
                    T al = alignments[rng() % std::size(alignments)];
                    T got = a.alloc_aligned(l, al);
                    ASSERT_EQ(got, m.alloc_aligned(l, al)) << "alloc_aligned " << l << " " << al;
                    if (got != 0) {
                        EXPECT_EQ(got % al, T(0));
                        live.push_back(got);
                    }
                } else if (op < 6) {
                    T at = T(start + rng() % len);
                    T l = size();
                    // Clips the request at the end of the range: three addresses before the end, a
                    // length of 10 becomes 3. Requests that leave the range are covered by the
                    // listed case AllocAtOutsideRange.
                    if (std::uint64_t(at - start) + l > len)
                        l = T(len - (at - start));
                    T got = a.alloc_at(at, l);
                    ASSERT_EQ(got, m.alloc_at(at, l)) << "alloc_at " << at << " " << l;
                    if (got != 0)
                        live.push_back(got);
                } else if (op < 9 && !live.empty()) {
                    std::size_t k = rng() % live.size();
                    T addr = live[k];
                    // The list of live addresses has to stay equal to the model's allocations,
                    // because later frees expect success for whatever is picked from it.
                    live.erase(live.begin() + std::ptrdiff_t(k));
                    EXPECT_TRUE(a.free(addr));
                    m.free(addr);
                } else {
                    // Not the start of an allocated block: nothing changes.
                    T addr = T(start + rng() % len);
                    // The random address may be the start of a real allocation. Freeing it here
                    // would leave a stale entry in live, so such a step does nothing.
                    if (m.allocs().count(addr) == 0) {
                        EXPECT_FALSE(a.free(addr));
                    }
                }
                expect_same(a, m, start, len);
            }
            // Everything returned: one free block again.
            for (T addr : live)
                a.free(addr);
            ASSERT_EQ(a.blocks().size(), 1u);
            EXPECT_EQ(a.free_total(), len);
            // A request for the full length succeeds only if the free index, and not just the
            // block list, has been merged back to one entry.
            EXPECT_EQ(a.alloc(len), start);
        }
    }
}

// The listed cases, as scripts over a u64 allocator.
enum class op { alloc, alloc_aligned, alloc_at, free };
// The meaning of a and b depends on the kind: length for alloc, length and alignment for
// alloc_aligned, address and length for alloc_at, address for free. Unused operands are written as
// 0.
struct step {
    op kind;
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t expect; // result of alloc*; ignored for free
};
struct script {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    std::string name;
    std::uint64_t start;
    std::uint64_t len;
    std::vector<step> steps;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> free_after; // (addr, len)
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const script& c, std::ostream* os) { *os << c.name; }

class ExternalAllocCases : public testing::TestWithParam<script> {};

TEST_P(ExternalAllocCases, Run)
{
    const script& s = GetParam();
    externalalloc<std::uint64_t> a(s.start, s.len);
    EXPECT_EQ(a.free_total(), s.len);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const step& st = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // A failing step must leave both sets as they were.
        auto before = snapshot(a);
        std::uint64_t got = 0;
        switch (st.kind) {
        case op::alloc: got = a.alloc(st.a); break;
        case op::alloc_aligned: got = a.alloc_aligned(st.a, st.b); break;
        case op::alloc_at: got = a.alloc_at(st.a, st.b); break;
        case op::free: a.free(st.a); break;
        }
        // What free returns is not compared in the scripts. A free that should do nothing shows in
        // the final list of free extents.
        if (st.kind != op::free) {
            EXPECT_EQ(got, st.expect);
            if (got == 0) {
                EXPECT_EQ(snapshot(a), before);
            }
        }
    }
    std::uint64_t total = 0;
    for (auto& f : s.free_after)
        total += f.second;
    EXPECT_EQ(check_invariants(a, s.start, s.len), s.free_after);
    EXPECT_EQ(a.free_total(), total);
}

constexpr std::uint64_t K = 3; // page index for the aligned cases
// P * K is 12288, so a range starting at P * K + 8 lies just past an aligned address, and the next
// one, P * (K + 1) = 16384, is P - 8 = 4088 further on. That is the head left free in
// AlignedSplitsHeadAndTail.
const std::uint64_t P = 4096;

// In BestFitTakesFrontOfSmallerHole the two placed blocks leave holes (100, 10) and (115, 20). The
// request for 5 takes the front of the shorter one and leaves (105, 5). In
// BestFitSmallerHoleAtHigherAddress the holes are (100, 25) and (130, 10), so 8 goes to 130
// although a lower hole would hold it.
INSTANTIATE_TEST_SUITE_P(
    Listed, ExternalAllocCases,
    testing::Values(
        script{"WholeRangeAndBack",
               5000,
               800,
               {{op::alloc, 800, 0, 5000}, {op::alloc, 1, 0, 0}, {op::free, 5000, 0, 0}},
               {{5000, 800}}},
        script{"WholeRangeTaken", 5000, 800, {{op::alloc, 800, 0, 5000}}, {}},
        script{"BestFitTakesFrontOfSmallerHole",
               100,
               50,
               {{op::alloc_at, 110, 5, 110}, {op::alloc_at, 135, 15, 135}, {op::alloc, 5, 0, 100}},
               {{105, 5}, {115, 20}}},
        script{"BestFitSmallerHoleAtHigherAddress",
               100,
               40,
               {{op::alloc_at, 125, 5, 125}, {op::alloc, 8, 0, 130}},
               {{100, 25}, {138, 2}}},
        script{"EqualHolesLowerAddressFirst",
               100,
               25,
               {{op::alloc_at, 110, 5, 110}, {op::alloc, 7, 0, 100}},
               {{107, 3}, {115, 10}}},
        script{"FreeMiddleLeftRightCoalesces",
               100,
               30,
               {{op::alloc, 10, 0, 100},
                {op::alloc, 10, 0, 110},
                {op::alloc, 10, 0, 120},
                {op::free, 110, 0, 0},
                {op::free, 100, 0, 0},
                {op::free, 120, 0, 0}},
               {{100, 30}}},
        script{"FreeMergesBothSides", 100, 30, {{op::alloc_at, 110, 10, 110}, {op::free, 110, 0, 0}}, {{100, 30}}},
        script{"AllocAtStraddlingFreeAndAllocated",
               100,
               30,
               {{op::alloc_at, 110, 10, 110}, {op::alloc_at, 105, 10, 0}, {op::alloc_at, 115, 10, 0}},
               {{100, 10}, {120, 10}}},
        script{"AllocAtOutsideRange",
               100,
               30,
               {{op::alloc_at, 90, 5, 0}, {op::alloc_at, 125, 10, 0}, {op::alloc_at, 130, 1, 0}},
               {{100, 30}}},
        script{"AllocAtExactBlock",
               100,
               30,
               {{op::alloc_at, 110, 10, 110}, {op::free, 110, 0, 0}, {op::alloc_at, 100, 30, 100}},
               {}},
        script{"AlignedNoRoomInSmallBlock", P* K + 8, 200, {{op::alloc_aligned, 100, P, 0}}, {{P * K + 8, 200}}},
        script{"AlignedSplitsHeadAndTail",
               P* K + 8,
               P * 2 - 8,
               {{op::alloc_aligned, 100, P, P*(K + 1)}},
               {{P * K + 8, P - 8}, {P * (K + 1) + 100, P - 100}}},
        script{"AlignedAtAlignedStart", P* K, P, {{op::alloc_aligned, P, P, P* K}}, {}},
        script{"AlignmentZeroFails", P, P, {{op::alloc_aligned, 100, 0, 0}}, {{P, P}}},
        script{"AlignmentThreeFails", P, P, {{op::alloc_aligned, 100, 3, 0}}, {{P, P}}},
        script{"ZeroLengthNeverAllocated",
               100,
               30,
               {{op::alloc, 0, 0, 0}, {op::alloc_aligned, 0, 4, 0}, {op::alloc_at, 110, 0, 0}},
               {{100, 30}}},
        script{"FreeOfUnknownAddressChangesNothing",
               100,
               30,
               {{op::alloc, 10, 0, 100}, {op::free, 105, 0, 0}, {op::free, 120, 0, 0}},
               {{110, 20}}},
        script{"DoubleFreeChangesNothing",
               100,
               30,
               {{op::alloc, 10, 0, 100}, {op::alloc, 10, 0, 110}, {op::free, 100, 0, 0}, {op::free, 100, 0, 0}},
               {{100, 10}, {120, 10}}}),
    [](const testing::TestParamInfo<script>& info) { return info.param.name; });

TEST(ExternalAlloc, EmptyAllocatorHandsOutNothing)
{
    // A default-constructed allocator manages no addresses, so even the smallest request has to
    // return 0.
    externalalloc<std::uint64_t> a;
    EXPECT_EQ(a.free_total(), 0u);
    EXPECT_EQ(a.largest_free(), 0u);
    EXPECT_EQ(a.alloc(1), 0u);
    EXPECT_EQ(a.alloc_aligned(1, 1), 0u);
    EXPECT_EQ(a.alloc_at(1, 1), 0u);
}

// The file system assigns a fresh allocator over the old one at every reset.
TEST(ExternalAlloc, AssignedOverPreviousInstance)
{
    externalalloc<std::uint64_t> a(100, 50);
    ASSERT_EQ(a.alloc(10), 100u);
    externalalloc<std::uint64_t> copy = a;
    a = externalalloc<std::uint64_t>(1000, 20);
    EXPECT_EQ(a.free_total(), 20u);
    EXPECT_EQ(a.alloc(20), 1000u);
    // The copy has to own its blocks and index: its allocation at 100 can still be freed after the
    // source was overwritten, and it merges back into the full 50.
    EXPECT_TRUE(copy.free(100));
    EXPECT_EQ(check_invariants(copy, std::uint64_t(100), std::uint64_t(50)),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 50}}));
}

} // namespace
