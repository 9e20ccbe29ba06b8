// The NVMe thread's step functions: move-only, small ones stored inline, each
// callable destroyed exactly once.
#include <array>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "storage/nvme_io_transfer.hpp"

namespace {

using nvme_io::step_function;
using STATE = nvme_io::transfer::STATE;

struct counted {
    std::shared_ptr<int> destroyed;
    int calls = 0;
    counted(std::shared_ptr<int> d) : destroyed(std::move(d)) {}
    // The move empties the source's pointer, so a moved-from object adds nothing to the count when
    // it dies. Declaring it also suppresses the implicit copy, which makes the type move-only.
    counted(counted&& other) noexcept : destroyed(std::move(other.destroyed)), calls(other.calls) {}
    ~counted()
    {
        if (destroyed)
            ++*destroyed;
    }
    // The count travels with a move: calls 1 and 2 give BUSY and call 3 gives DONE, even when
    // different owners make them.
    STATE operator()() { return ++calls < 3 ? STATE::BUSY : STATE::DONE; }
};

template <std::size_t N> struct big : counted {
    std::array<char, N> padding{};
    using counted::counted;
};

template <typename F> void check_lifecycle()
{
    auto destroyed = std::make_shared<int>(0);
    {
        step_function a{F{destroyed}};
        EXPECT_EQ(a(), STATE::BUSY);
        step_function b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b(), STATE::BUSY) << "state moved along";
        EXPECT_EQ(b(), STATE::DONE);
        step_function c;
        c = std::move(b);
        EXPECT_TRUE(c);
        EXPECT_EQ(*destroyed, 0);
    }
    // Only c still held the callable, so destroying c, b and a adds exactly one.
    EXPECT_EQ(*destroyed, 1);
}

TEST(StepFunction, InlineCallableMovesAndIsDestroyedOnce) { check_lifecycle<counted>(); }

TEST(StepFunction, LargeCallableLivesOnTheHeap) { check_lifecycle<big<1024>>(); }

TEST(StepFunction, AssigningOverAStepDestroysTheOldOne)
{
    auto first = std::make_shared<int>(0);
    auto second = std::make_shared<int>(0);
    step_function s(counted{first});
    // The old callable has to die during the assignment, while s lives on with the new one, so the
    // counts are checked before the reset.
    s = step_function(counted{second});
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 0);
    s.reset();
    EXPECT_EQ(*second, 1);
}

} // namespace
