// The task runner in-process: ordering, deadlines, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "queues/task.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Records the order jobs ran in; waits for a number of them with a deadline.
class Journal {
public:
    // The returned function keeps a pointer to this Journal, so the Journal must outlive every job
    // made from it.
    std::function<void()> job(int id)
    {
        return [this, id] {
            {
                std::lock_guard lock(mutex_);
                order_.push_back(id);
            }
            // Notified after the lock is released, so the woken waiter does not run straight into
            // a held mutex.
            cv_.notify_all();
        };
    }
    bool wait_for(std::size_t count, std::chrono::seconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        // The condition is checked under the mutex before sleeping, so jobs that finished before
        // the call still count. On timeout the result is false.
        return cv_.wait_for(lock, timeout, [&] { return order_.size() >= count; });
    }
    std::vector<int> order()
    {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> order_;
};

class TaskRunner : public ::testing::Test {
protected:
    void SetUp() override { task::init(); }
    // Joins the runner while the journal still exists. Locals of the test body are already gone by
    // then, so a test whose jobs capture them waits for those jobs before it returns.
    void TearDown() override { task::shutdown(); }
    Journal journal;
};

TEST_F(TaskRunner, SameDelayRunsInSubmissionOrder)
{
    // Each run() call reads the steady clock itself, so a later submission is never due earlier,
    // and equal deadlines keep their order.
    for (int i = 0; i < 50; ++i)
        task::run(journal.job(i), 20000);
    ASSERT_TRUE(journal.wait_for(50));
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i)
        expected[std::size_t(i)] = i;
    EXPECT_EQ(journal.order(), expected);
}

TEST_F(TaskRunner, ShorterDelaySubmittedLaterRunsFirst)
{
    task::run(journal.job(1), 1000000);
    task::run(journal.job(2), 10000);
    ASSERT_TRUE(journal.wait_for(2));
    EXPECT_EQ(journal.order(), (std::vector<int>{2, 1}));
}

TEST_F(TaskRunner, DelayZeroWhileAnotherRunsRunsAfterIt)
{
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    std::atomic<bool> first_done{false}, second_saw_first_done{false};
    // This job occupies the single runner thread until release is set, which lets the test submit
    // another one while it is running.
    task::run(
        [&] {
            {
                std::unique_lock lock(m);
                started = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            }
            first_done = true;
            journal.job(1)();
        },
        0);
    {
        std::unique_lock lock(m);
        // Without this wait the second job might be submitted before the first had begun, and the
        // case would not be tested.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
    }
    task::run(
        [&] {
            second_saw_first_done = first_done.load();
            journal.job(2)();
        },
        0);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(journal.wait_for(2));
    EXPECT_EQ(journal.order(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(second_saw_first_done);
}

TEST_F(TaskRunner, NeverRunsBeforeItsDeadline)
{
    std::vector<clock_type::time_point> due(20), ran(20);
    std::mutex m;
    for (int i = 0; i < 20; ++i) {
        // Spreads the deadlines out of submission order: job 1 is due after 7919 us, but job 19
        // after only 461 us (150461 % 150000).
        auto delay = std::chrono::microseconds((i * 7919) % 150000);
        // Taken before run() reads the clock, so this bound is never later than the deadline the
        // runner uses.
        due[std::size_t(i)] = clock_type::now() + delay;
        task::run(
            [&, i] {
                {
                    std::lock_guard lock(m);
                    ran[std::size_t(i)] = clock_type::now();
                }
                // Journalled last, so once 20 entries are seen all of ran has been filled in.
                journal.job(i)();
            },
            delay.count());
    }
    ASSERT_TRUE(journal.wait_for(20));
    std::lock_guard lock(m);
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_GE(ran[i], due[i]) << "job " << i;
}

TEST_F(TaskRunner, JobsCanResubmitThemselves)
{
    std::atomic<int> runs{0};
    std::function<void()> tick = [&] {
        // Runs 1 to 4 submit a copy of tick again; the fifth only reports, so no copy is left to
        // use these locals after the test ends.
        if (++runs < 5)
            task::run(tick, 1000);
        else
            journal.job(0)();
    };
    task::run(tick, 0);
    ASSERT_TRUE(journal.wait_for(1));
    EXPECT_EQ(runs, 5);
}

TEST_F(TaskRunner, JobsFromManyThreadsAllRunOnce)
{
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&, t] {
            // Ids are unique across threads, from 0 to 399 (3 * 100 + 99).
            for (int i = 0; i < 100; ++i)
                task::run(journal.job(t * 100 + i), (i * 37) % 5000);
        });
    for (auto& s : submitters)
        s.join();
    ASSERT_TRUE(journal.wait_for(400));
    auto order = journal.order();
    // Threads and delays interleave freely, so only the set of ids is checked, not their order.
    std::sort(order.begin(), order.end());
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(order[std::size_t(i)], i);
}

TEST(TaskShutdown, ReturnsAtOnceAndDropsAJobDueLater)
{
    task::init();
    std::atomic<bool> ran{false};
    task::run([&] { ran = true; }, 10000000);
    std::this_thread::sleep_for(50ms); // let the runner take it into its list
    auto start = clock_type::now();
    task::shutdown();
    // Far below the job's 10 s: shutdown did not wait for it.
    EXPECT_LT(clock_type::now() - start, 9s);
    EXPECT_FALSE(ran);

    // A new runner does not inherit it either.
    task::init();
    std::atomic<bool> fresh{false};
    task::run([&] { fresh = true; }, 0);
    auto deadline = clock_type::now() + 10s;
    while (!fresh && clock_type::now() < deadline)
        std::this_thread::sleep_for(5ms);
    task::shutdown();
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(ran);
}

} // namespace

namespace {

TEST(TaskPending, EqualDeadlinesKeepSubmissionOrder)
{
    using task::detail::clock;
    // One base time makes equal offsets exactly equal deadlines, which separate run() calls could
    // not guarantee.
    auto t0 = clock::now();
    std::deque<task::detail::entry> pending;
    std::vector<int> ran;
    // Deadlines (ms) in submission order; ids are the submission index.
    std::vector<int> at = {5, 3, 5, 1, 3, 5, 0, 3};
    for (std::size_t i = 0; i < at.size(); ++i)
        task::detail::insert_pending(pending,
                                     {t0 + std::chrono::milliseconds(at[i]), [&ran, i] { ran.push_back(int(i)); }});
    // Runs the list front to back without waiting for deadlines; no runner thread is involved.
    for (auto& e : pending)
        e.second();
    // By deadline: 0 ms is id 6, 1 ms is id 3, 3 ms are ids 1, 4, 7, and 5 ms are ids 0, 2, 5.
    EXPECT_EQ(ran, (std::vector<int>{6, 3, 1, 4, 7, 0, 2, 5}));
}

} // namespace
