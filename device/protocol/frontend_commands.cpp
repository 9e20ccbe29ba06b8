// Radio front-end commands: receive port and attenuator, transmit level with
// its calibration, automatic gain on the task runner, DIO voltage, the host's
// flow-control flag.
#include "protocol/frontend_commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "common/protocol/layouts.hpp"
#include "protocol/payload.hpp"
#include "protocol/reply.hpp"
#include "protocol/reports.hpp"
#include "queues/data.hpp"
#include "queues/msgque.hpp"
#include "queues/task.hpp"
#include "rf/rf.hpp"
#include "runtime/regs.hpp"
#include "storage/nvme_io.hpp"

namespace {

// Lets a handler reject a request in one return: the text goes into the error queue, and -1 tells
// the caller that there is no reply payload to send.
int fail(const char* text)
{
    QueError(text, 0, 1);
    return -1;
}

} // namespace

// Works in half-dB steps below 6.21 dBm. For 0 dBm, 12.42 is floored to step 12, all of it fine.
// For -30 dBm the step is 72, which splits into coarse 1 and fine 60.
tx_attenuation tx_attenuation_for(float dbm)
{
    float steps = std::floor(2.0f * (6.21f - dbm));
    tx_attenuation a;
    if (!(steps > 0.0f)) // also a NaN
        return a;
    // Limited before the cast, because converting a float too large for an int is undefined. The
    // three values agree: 3 * 12 + 63 = 99.
    if (steps >= 99.0f) {
        a.step = 99;
        a.coarse = 3;
        a.fine = 63;
        return a;
    }
    a.step = static_cast<int>(steps);
    // The coarse part stays 0 up to step 63 and then grows by one every 12 steps, so the fine part
    // never exceeds 63: step 63 gives 0 and 63, step 64 gives 1 and 52.
    a.coarse = static_cast<unsigned>(std::max(a.step - 52, 0) / 12);
    a.fine = static_cast<unsigned>(a.step) - 12 * a.coarse;
    return a;
}

// Turns the dB sum into an amplitude factor, hence the division by 20. With dbm 7.21, offset 0 and
// gain 0 the level is 1 and the scale 156; a gain of 2000 (20 dB) multiplies that by 10.
std::int32_t tx_scale_for(float dbm, float offset, std::int32_t gain, float* h)
{
    float exponent = -(7.21f - offset - dbm) / 20.0f;
    float level = static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
    double k = std::pow(10.0, gain / 2000.0);
    double scale = static_cast<double>(level * 156.0f) * k;
    *h = level;
    // Absurd requests (a power of megawatts) saturate instead of overflowing.
    if (!(scale < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(scale);
}

int DoRxSetup(payload_t p)
{
    if (p.size() != protocol::receive_setting::kSize)
        return fail("RX_SETUP : Incorrect payload length");
    payload_reader in(p);
    const auto [monitor_in, atten] = protocol::receive_setting::decode(in);
    // Held over both registers, so that a read-modify-write here cannot lose a change made by an
    // AGC step or another command.
    std::lock_guard lock(regs::regs_mutex);
    // Only the receive field changes. The mask also cuts an oversized request down to the field
    // instead of letting it spill into the transmit bits.
    regs::write(regs::ATTEN, (regs::read(regs::ATTEN) & ~fpga::kAttenRxMask) | (atten & fpga::kAttenRxMask));
    if (monitor_in == 0)
        regs::set_bits(regs::CONTROL, fpga::kControlTxRxToReceiver);
    else
        regs::clear_bits(regs::CONTROL, fpga::kControlTxRxToReceiver);
    return 0;
}

// The attenuator step comes first because it selects the calibration offset, which in turn goes
// into the digital scale. All of this is computed before the lock is taken, so the registers
// change together.
int DoTxSetup(payload_t p)
{
    if (p.size() != protocol::tx_setup_request::kSize)
        return fail("TX_SETUP : Incorrect payload length");
    payload_reader in(p);
    const auto request = protocol::tx_setup_request::decode(in);
    const float dbm = static_cast<float>(request.centi_dbm / 100.0);
    const auto gain = request.centi_gain;
    tx_attenuation a = tx_attenuation_for(dbm);
    float offset = LoadCalibrationTx(SynthTx, a.step);
    float h = 0;
    std::int32_t scale = tx_scale_for(dbm, offset, gain, &h);
    {
        std::lock_guard lock(regs::regs_mutex);
        std::uint32_t atten = regs::read(regs::ATTEN) & ~(fpga::kAttenTxFineMask | fpga::kAttenTxCoarseMask);
        regs::write(regs::ATTEN, atten | a.coarse << fpga::kAttenTxCoarseShift | a.fine << fpga::kAttenTxFineShift);
        // Clears the same bit that DoRxSetup sets for a zero monitor_in, so a transmit setup
        // overrides that choice.
        regs::clear_bits(regs::CONTROL, fpga::kControlTxRxToReceiver);
        regs::write(regs::TX_SCALE, static_cast<std::uint32_t>(scale));
    }
    std::printf("TXS: %f %f %f %i", double(dbm), double(offset), double(h), int(scale));
    // The line has no newline, so without the flush it could stay in the stdout buffer.
    std::fflush(stdout);
    return 0;
}

// Starting only queues agc_start and returns at once, while stopping blocks until the runner has
// executed the stop. It must therefore not be called on the task runner itself, which would wait
// for a job it is holding up.
int DoAgc(payload_t p)
{
    if (p.size() != 1)
        return fail("AGC : Incorrect payload length");
    if (payload_reader(p).get<std::uint8_t>() != 0) {
        task::run(agc_start, 0);
        return 0;
    }
    // The reply promises that no AGC step changes the attenuation any more:
    // wait until the task runner has passed the stop.
    auto done = std::make_shared<std::atomic<bool>>(false);
    task::run(
        [done] {
            // The stop comes before the flag, so a waiter that sees true knows agc_run is already
            // cleared.
            agc_stop();
            done->store(true);
        },
        0);
    while (!done->load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 0;
}

int DoDIOVolts(payload_t p)
{
    if (p.size() != 1)
        return fail("DoDIOVolts : Incorrect payload length");
    const bool high = payload_reader(p).get<std::uint8_t>() != 0;
    std::lock_guard lock(regs::regs_mutex);
    if (high)
        regs::set_bits(regs::CONTROL, fpga::kControlDio);
    else
        regs::clear_bits(regs::CONTROL, fpga::kControlDio);
    return 0;
}

// Reads the bit back from CONTROL rather than from a remembered setting, and replies with one
// byte, 0 or 1.
int DoDIOVoltsQuery(payload_t p)
{
    if (!p.empty())
        return fail("DoDIOVolts : Incorrect payload length");
    std::lock_guard lock(regs::regs_mutex);
    const std::uint8_t high = (regs::read(regs::CONTROL) & fpga::kControlDio) ? 1 : 0;
    return reply_writer().put(high).length();
}

int DoHostHappiness(payload_t p)
{
    if (p.size() != 1)
        return fail("HOST HAPPINESS : Incorrect payload length");
    // Stored before the wake, so that whoever is woken finds the new value.
    HostHappy = payload_reader(p).get<std::uint8_t>() != 0;
    nvme_io::wake(); // a download waiting for the host goes on
    return 0;
}
