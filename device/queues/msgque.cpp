// The host-readable error queue and the error reporter.
#include "queues/msgque.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system.hpp"
#include "runtime/app.hpp"
#include "runtime/request.hpp"

// Keeps a bounded POSIX message queue of error texts that a reader drains one at a time.
// ErrorQueue opens it and empties it, and has to run before anything is posted, since the shared
// handle ErrQue is -1 until then. QueError builds one text in a fixed buffer, prints it, then
// posts it through MsgQuePut.
mqd_t ErrQue = static_cast<mqd_t>(-1);

namespace {

// The system's ceiling on messages per queue, for an unprivileged user.
long system_msg_max()
{
    // Zero stands for "limit unknown", whether the file can't be opened or doesn't parse;
    // ErrorQueue then skips its retry.
    long value = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/mqueue/msg_max", "r")) {
        if (std::fscanf(f, "%ld", &value) != 1)
            value = 0;
        std::fclose(f);
    }
    return value;
}

// The attributes and mode count only when this call creates the queue; an existing one keeps its
// own. O_NONBLOCK makes a full or empty queue answer EAGAIN instead of blocking.
mqd_t open_queue(const char* name, long messages, mode_t mode)
{
    mq_attr attr{};
    attr.mq_maxmsg = messages;
    attr.mq_msgsize = kErrQueMessageSize;
    return mq_open(name, O_RDWR | O_NONBLOCK | O_CREAT, mode, &attr);
}

} // namespace

void ErrorQueue()
{
    const char* name = platform::error_queue_name();
    bool emulated = !platform::realtime_required();
    // Several users may share a PC running emulated instruments: their queues
    // are private. The instrument keeps its own permissions.
    mode_t mode = emulated ? 0600 : 0777;
    ErrQue = open_queue(name, kErrQueMessages, mode);
    // mq_open answers EINVAL when the depth exceeds the system's ceiling, so an emulated run tries
    // once more with that ceiling.
    if (ErrQue == static_cast<mqd_t>(-1) && errno == EINVAL && emulated) {
        long limit = system_msg_max();
        if (limit > 0 && limit < kErrQueMessages) {
            ErrQue = open_queue(name, limit, mode);
            if (ErrQue != static_cast<mqd_t>(-1))
                std::printf("ErrorQueue : this system allows %ld queued errors, not %d\r\n", limit, kErrQueMessages);
        }
    }
    if (ErrQue == static_cast<mqd_t>(-1)) {
        qerror("ErrorQueue : Failed to create error queue");
        return;
    }

    // Messages of an earlier run are stale.
    mq_attr attr{};
    // mq_receive rejects a buffer smaller than the queue's own message size, which may differ from
    // ours if the queue already existed.
    std::size_t size = kErrQueMessageSize;
    if (mq_getattr(ErrQue, &attr) == 0 && attr.mq_msgsize > 0)
        size = static_cast<std::size_t>(attr.mq_msgsize);
    std::vector<char> discard(size);
    // The count check keeps MsgQueRead from reporting an empty queue as an error, and a count of
    // -1 also ends the loop.
    for (int i = 0; i < kErrQueMessages && MsgQueCount(ErrQue) > 0; ++i)
        MsgQueRead(ErrQue, discard.data(), discard.size());
}

int QueError(const char* text, int with_errno, int stamp)
{
    // Saved first, because the calls below may overwrite errno.
    int error = errno;
    char message[kErrQueMessageSize];
    std::size_t used = 0;
    message[0] = '\0';
    if (stamp) {
        std::uint32_t header = get_current_request().header();
        // The stamp is 11 characters: header 0x2A gives "0000002A : ".
        used = static_cast<std::size_t>(std::snprintf(message, sizeof message, "%08X : ", unsigned(header)));
    }
    auto append = [&](const char* part) {
        // One byte stays reserved for the terminator, so overlong text is cut.
        std::size_t room = sizeof message - 1 - used;
        std::size_t n = std::min(std::strlen(part), room);
        std::memcpy(message + used, part, n);
        used += n;
        message[used] = '\0';
    };
    append(text ? text : "");
    if (with_errno) {
        char buffer[256];
        append(" : ");
        append(strerror_r(error, buffer, sizeof buffer));
    }
    std::printf("%s\r\n", message);
    // The extra byte sends the terminator too.
    return MsgQuePut(ErrQue, message, used + 1);
}

int MsgQuePut(mqd_t queue, const void* data, std::size_t length)
{
    int rc;
    do
        rc = mq_send(queue, static_cast<const char*>(data), length, 0);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    if (errno == EAGAIN)
        return -1; // full: the message has been printed already
    qerror("MsgQueWrite : Failed to put message on queue");
    InternalError(209, 0);
    return -1;
}

// Returns the message's byte count, or -1.
int MsgQueRead(mqd_t queue, void* buffer, std::size_t size)
{
    ssize_t n;
    do
        n = mq_receive(queue, static_cast<char*>(buffer), size, nullptr);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN) {
        std::puts("MsgQue : Unable to read message\r");
        InternalError(207, 0);
    } else {
        qerror("MsgQue : Error reading from message queue");
        InternalError(207, 1);
    }
    return -1;
}

int MsgQueCount(mqd_t queue)
{
    mq_attr attr{};
    if (mq_getattr(queue, &attr) != 0) {
        qerror("MsgQueCount : Unable to get queue attributes");
        InternalError(210, 0);
        return -1;
    }
    return static_cast<int>(attr.mq_curmsgs);
}
