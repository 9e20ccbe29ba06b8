// Commands that read and clear the error queue, set the report periods and
// end the program.
#include <cstdio>
#include <cstring>
#include <system_error>

#include "protocol/commands.hpp"
#include "protocol/payload.hpp"
#include "protocol/reply.hpp"
#include "queues/msgque.hpp"
#include "runtime/app.hpp"
#include "runtime/flash.hpp"

std::atomic<std::uint32_t> EnvPeriod{0};
std::atomic<std::uint32_t> SamplePeriod{0};

namespace {

constexpr std::uint32_t kMaxPeriod = 1000;

int reply_u32(std::uint32_t value) { return reply_writer().put(value).length(); }

int set_period(payload_t payload, std::atomic<std::uint32_t>& period)
{
    if (payload.size() != 4) {
        QueError("DoEnvMsgPeriod : Incorrect payload length", 0, 1);
        return -1;
    }
    const auto value = payload_reader(payload).get<std::uint32_t>();
    if (value > kMaxPeriod) {
        QueError("DoEnvMsgPeriod : Invalid message period", 0, 1);
        return -1;
    }
    period = value;
    return reply_u32(value);
}

} // namespace

// Taken by DoReset and never given back, so no flash access starts while the
// program shuts down. A second reset in the same run must not lock it again.
void hold_flash(const char* failure, int routine)
{
    static bool held = false;
    if (held)
        return;
    try {
        flash_mutex.lock();
        held = true;
    } catch (const std::system_error&) {
        qerror(failure);
        InternalError(routine, 0);
    }
}

int DoEnvMsgPeriod(payload_t payload) { return set_period(payload, EnvPeriod); }

int DoSampleMsgPeriod(payload_t payload) { return set_period(payload, SamplePeriod); }

int DoEnvMsgPeriodQuery(payload_t) { return reply_u32(EnvPeriod); }

int DoReadErrors(payload_t payload)
{
    if (!payload.empty()) {
        QueError("DoReadErrors : Incorrect payload length", 0, 1);
        return -1;
    }
    int count = MsgQueCount(ErrQue);
    if (count < 0)
        return -1;
    if (count == 0)
        return 0;
    // The messages left after this one, then the oldest message.
    reply_writer reply;
    reply.put(std::uint32_t(count - 1));
    int length = MsgQueRead(ErrQue, reply.reserve(kErrQueMessageSize), kErrQueMessageSize);
    if (length < 0)
        return -1;
    reply.unreserve(kErrQueMessageSize - static_cast<std::size_t>(length));
    return reply.length();
}

int DoClearErrors(payload_t payload)
{
    if (!payload.empty()) {
        QueError("DoClearErrors : Incorrect payload length", 0, 1);
        return -1;
    }
    char discard[kErrQueMessageSize];
    for (;;) {
        int count = MsgQueCount(ErrQue);
        if (count < 0)
            return -1;
        if (count == 0)
            return 0;
        // A failed read would leave the count unchanged: stop instead of spinning.
        if (MsgQueRead(ErrQue, discard, sizeof discard) < 0)
            return -1;
    }
}

int DoAppExit(payload_t payload)
{
    if (!payload.empty())
        return -1;
    AppExit = true;
    return 0;
}

int DoReset(payload_t payload)
{
    if (!payload.empty()) {
        QueError("DoReset : Incorrect payload length", 0, 1);
        return -1;
    }
    std::puts("DoReset : received reset command\r");
    hold_flash("DoReset : unable to lock flash_mutex", 63);
    AppExit = true;
    return 0;
}
