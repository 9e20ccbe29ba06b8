// The error queue and QueError.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "queues/msgque.hpp"
#include "runtime/app.hpp"
#include "runtime/request.hpp"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Runs the error queue code against real POSIX message queues through two fixtures. The first puts
// a private queue into the global ErrQue, lets QueError write to it and reads the result back with
// receive() or the MsgQue calls. The second calls ErrorQueue() on the platform's own queue name
// and inspects the descriptor it leaves in ErrQue. A queue outlives the descriptors that opened
// it, so both fixtures unlink their names and also reset IntErr. How deep a queue may be differs
// between machines, so depth checks go through system_capacity().
mqd_t make_queue(const std::string& name, long messages)
{
    mq_attr attr{};
    attr.mq_maxmsg = messages;
    attr.mq_msgsize = kErrQueMessageSize;
    return mq_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CREAT, 0600, &attr);
}

// The most messages a queue of this user may hold, up to the instrument's 32.
long system_capacity()
{
    long limit = kErrQueMessages;
    std::ifstream in("/proc/sys/fs/mqueue/msg_max");
    long msg_max = 0;
    // A msg_max below 32 does not settle it, because a privileged user may exceed it. Only a trial
    // creation tells: with msg_max 10, the result is 10 if the probe fails and 32 if it succeeds.
    // An unreadable file leaves 32.
    if (in >> msg_max && msg_max < limit) {
        // The process id keeps test processes running side by side from probing the same name.
        std::string probe = "/tessiv-runtime-probe-" + std::to_string(getpid());
        mqd_t q = make_queue(probe, kErrQueMessages);
        if (q == static_cast<mqd_t>(-1))
            limit = msg_max;
        else
            mq_close(q);
        mq_unlink(probe.c_str());
    }
    return limit;
}

std::string receive(mqd_t queue, ssize_t* length = nullptr)
{
    // The spare zeroed byte ends the text even if a message fills all 1024 bytes without a NUL.
    // The length passed to mq_receive must not be below the queue's message size, or the call
    // fails.
    char buffer[kErrQueMessageSize + 1] = {};
    ssize_t n = mq_receive(queue, buffer, kErrQueMessageSize, nullptr);
    if (length)
        *length = n;
    return n < 0 ? std::string("<none>") : std::string(buffer);
}

long queued(mqd_t queue)
{
    mq_attr attr{};
    mq_getattr(queue, &attr);
    return attr.mq_curmsgs;
}

// A private error queue for each test.
class ErrorQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus counter give each test its own queue, so nothing carries over from one
        // test to the next.
        static int counter = 0;
        name_ = "/tessiv-runtime-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        capacity_ = system_capacity();
        queue_ = make_queue(name_, capacity_);
        ASSERT_NE(queue_, static_cast<mqd_t>(-1)) << std::strerror(errno);
        saved_ = ErrQue;
        ErrQue = queue_;
        IntErr = false;
        // An all-zero request makes the stamp predictable: a stamped message starts with "00000000
        // : " unless the test sets another request.
        set_current_request({});
    }
    void TearDown() override
    {
        // ErrQue gets its old value back before the private queue is closed, so it never names a
        // closed descriptor.
        ErrQue = saved_;
        mq_close(queue_);
        mq_unlink(name_.c_str());
        IntErr = false;
    }

    std::string name_;
    long capacity_ = 0;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    mqd_t saved_ = static_cast<mqd_t>(-1);
};

TEST_F(ErrorQueueTest, LongMessageIsCutTo1023Characters)
{
    std::string text(1100, 'q');
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(QueError(text.c_str(), 0, 0), 0);
    std::string out = ::testing::internal::GetCapturedStdout();

    ssize_t length = 0;
    EXPECT_EQ(receive(queue_, &length), std::string(1023, 'q'));
    EXPECT_EQ(length, 1024); // the NUL travels with the text
    // The console line is cut at the same place, but the CR LF is added there only and is not part
    // of the queued text.
    EXPECT_EQ(out, std::string(1023, 'q') + "\r\n");
}

TEST_F(ErrorQueueTest, ErrnoTextIsAppended)
{
    ASSERT_LT(open("/nonexistent-tessiv-file", O_RDONLY), 0);
    // Saved at once, because later calls may change errno before the expected text is built.
    int error = errno;
    ::testing::internal::CaptureStdout();
    QueError("Opener : Failed to open", 1, 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(receive(queue_), std::string("Opener : Failed to open : ") + std::strerror(error));
}

TEST_F(ErrorQueueTest, ErrnoTextStaysWithinTheLimit)
{
    // The 11-character stamp and 1020 letters already make 1031, so the limit has to hold for the
    // assembled message and not just for the caller's text.
    std::string text(1020, 'e');
    errno = ENOENT;
    ::testing::internal::CaptureStdout();
    QueError(text.c_str(), 1, 1);
    ::testing::internal::GetCapturedStdout();
    ssize_t length = 0;
    std::string got = receive(queue_, &length);
    EXPECT_EQ(length, 1024);
    EXPECT_EQ(got.size(), 1023u);
    EXPECT_EQ(got.substr(0, 11), "00000000 : ");
}

TEST_F(ErrorQueueTest, StampIsTheReplyHeaderBeingBuilt)
{
    set_current_request({0x2A, 0x9C, 0x0014}); // code, tag, previous length
    ::testing::internal::CaptureStdout();
    QueError("FILESYSTEM_DELETE : No such file", 0, 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The stamp is one 32-bit number in hex with the length in the high half, then the tag, then
    // the code in the low byte: 0x0014, 0x9C, 0x2A give 00149C2A.
    EXPECT_EQ(receive(queue_), "00149C2A : FILESYSTEM_DELETE : No such file");
    EXPECT_EQ(out, "00149C2A : FILESYSTEM_DELETE : No such file\r\n");
}

// On the instrument the 33rd; here whatever the system's limit allows.
TEST_F(ErrorQueueTest, MessageBeyondAFullQueueIsPrintedButDropped)
{
    ::testing::internal::CaptureStdout();
    for (long i = 0; i < capacity_; ++i)
        ASSERT_EQ(QueError(("error " + std::to_string(i)).c_str(), 0, 0), 0);
    // The queue is non-blocking, so the send that finds it full fails at once and the caller gets
    // -1.
    EXPECT_EQ(QueError("one too many", 0, 0), -1);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_THAT(out, EndsWith("one too many\r\n"));
    // A full queue does not count as an internal error, unlike reading from an empty one.
    EXPECT_FALSE(IntErr);
    EXPECT_EQ(queued(queue_), capacity_);
    // The oldest message is still at the front: overflow drops the new message and does not push
    // out an old one.
    EXPECT_EQ(receive(queue_), "error 0");
}

TEST_F(ErrorQueueTest, CountAndReadAgree)
{
    ::testing::internal::CaptureStdout();
    QueError("first", 0, 0);
    QueError("second", 0, 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(MsgQueCount(queue_), 2);
    char buffer[kErrQueMessageSize];
    // Five letters plus the NUL. Counting took nothing away; only this read lowers the count from
    // 2 to 1.
    EXPECT_EQ(MsgQueRead(queue_, buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "first");
    EXPECT_EQ(MsgQueCount(queue_), 1);
}

TEST_F(ErrorQueueTest, ReadingAnEmptyQueueIsAnInternalError)
{
    char buffer[kErrQueMessageSize];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MsgQueRead(queue_, buffer, sizeof buffer), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("MsgQue : Unable to read message\r\n"));
    EXPECT_TRUE(IntErr);
}

// ErrorQueue() at start-up on the instrument's own queue.
class StartupQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mq_open ignores the requested attributes when the queue already exists, so a leftover
        // from an earlier run would spoil the checks on size and mode.
        mq_unlink(platform::error_queue_name());
        IntErr = false;
    }
    void TearDown() override
    {
        if (ErrQue != static_cast<mqd_t>(-1))
            mq_close(ErrQue);
        // Reset so that the next TearDown does not close a descriptor number that no longer
        // belongs to this queue.
        ErrQue = static_cast<mqd_t>(-1);
        mq_unlink(platform::error_queue_name());
        IntErr = false;
    }

    // Leaves `count` stale messages in a queue of `capacity`.
    bool leave_stale(long capacity, int count)
    {
        mqd_t q = make_queue(platform::error_queue_name(), capacity);
        if (q == static_cast<mqd_t>(-1))
            return false;
        for (int i = 0; i < count; ++i) {
            std::string m = "stale " + std::to_string(i);
            // Sent with its NUL and at one priority, so the messages come back in the order they
            // were sent.
            EXPECT_EQ(mq_send(q, m.c_str(), m.size() + 1, 0), 0);
        }
        // Closing keeps the queue and its messages until the name is unlinked, which is how
        // ErrorQueue() comes to find them.
        mq_close(q);
        return true;
    }
};

TEST_F(StartupQueue, CreatesTheQueueAsTheHostExpects)
{
    ::testing::internal::CaptureStdout();
    ErrorQueue();
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(ErrQue, static_cast<mqd_t>(-1));
    mq_attr attr{};
    ASSERT_EQ(mq_getattr(ErrQue, &attr), 0);
    EXPECT_EQ(attr.mq_msgsize, kErrQueMessageSize);
    EXPECT_TRUE(attr.mq_flags & O_NONBLOCK);
    // 32 where the system allows it, else the system's limit (said on the console).
    EXPECT_EQ(attr.mq_maxmsg, system_capacity());
    EXPECT_EQ(attr.mq_curmsgs, 0);
    // Private to its user on a shared PC.
    struct stat st {};
    std::string file = std::string("/dev/mqueue") + platform::error_queue_name();
    // Linux shows queues as files only where the mqueue file system is mounted; elsewhere the mode
    // check is passed over.
    if (stat(file.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(StartupQueue, StaleMessagesAreDrained)
{
    ASSERT_TRUE(leave_stale(system_capacity(), static_cast<int>(system_capacity())));
    ::testing::internal::CaptureStdout();
    ErrorQueue();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(queued(ErrQue), 0);
    EXPECT_FALSE(IntErr);
}

TEST_F(StartupQueue, OnlyThirtyTwoAreDrainedFromALargerQueue)
{
    if (!leave_stale(40, 40))
        GTEST_SKIP() << "this user cannot make a 40-message queue";
    ::testing::internal::CaptureStdout();
    ErrorQueue();
    ::testing::internal::GetCapturedStdout();
    // 40 stale messages less 32 drained leaves 8, and as numbering starts at 0 the first survivor
    // is "stale 32".
    EXPECT_EQ(queued(ErrQue), 8);
    EXPECT_EQ(receive(ErrQue), "stale 32");
}

} // namespace
