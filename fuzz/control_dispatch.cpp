// Fuzz target: the control channel's framing and command dispatch, on an
// emulated instrument brought up as the device program's start-up does,
// with the file system mounted on the in-memory disk of the file-system
// tests (a few files on it).
//
// Input: the bytes a host sends on the control stream. They are cut into
// frames and dispatched by USBctrlParse exactly as on the control thread
// (no stream is open, so replies stay in tx_buffer). Every input starts
// from the same disk, file system and protocol state. Commands that end the
// program or hand work to the task runner (0x07 AGC, 0x21 and 0x22 report
// periods, 0x7D power-down, 0xFE exit, 0xFF reset) have no runner or
// restart behind them here: their frames are taken off the stream
// unanswered. After each input the file system must be sound.
#include <mqueue.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "../device/storage/tests/fs_fake_disk.hpp"
#include "app/startup.hpp"
#include "fuzz_support.hpp"
#include "platform/system.hpp"
#include "protocol/control.hpp"
#include "protocol/framing.hpp"
#include "protocol/storage_commands.hpp"
#include "queues/msgque.hpp"
#include "rf/rf.hpp"
#include "runtime/app.hpp"
#include "runtime/monitors.hpp"
#include "runtime/regs.hpp"
#include "storage/filesystem.hpp"
#include "storage/fs_check.hpp"

namespace {

// The file system's consistency check (storage/fs_check.hpp); a broken rule
// aborts.
void check_sound(filesystem& fs)
{
    const std::vector<std::string> problems = check_filesystem(fs, {});
    if (!problems.empty())
        fuzz::broken(problems.front().c_str());
}

constexpr std::uint64_t kDataBlocks = 8192;

// The disk and the file system's state after bring-up, which every input
// starts from. Restoring the state is a mount without its 32 MiB read (the
// file system keeps nothing else between operations that all completed).
struct Base {
    fs_fake::image disk;
    filesystem fs;
};

// The file system the commands work on.
filesystem& disk_fs()
{
    static filesystem fs;
    return fs;
}

Base& base()
{
    static Base b;
    return b;
}

void remove_queue() { mq_unlink(platform::error_queue_name()); }

// The start-up steps the commands rely on: FPGA, supplies, clocks,
// converters, calibration, error queue, file system.
void bring_up()
{
    static fuzz::ScratchDir dir("tessiv-fuzz-dispatch");
    // A slow sample source: the fuzzer's time goes to the commands.
    std::ofstream(dir.path() / "emulator.conf") << "sample_rate = 1e6\n";
    setenv("TESSIV_ROOT", dir.path().c_str(), 1);
    setenv("TESSIV_ADDRESS", "127.0.0.1", 1);
    platform::init();
    ErrorQueue();
    std::atexit(remove_queue);
    regs::map();
    DevCfgMap();
    LoadFPGA();
    MapResv();
    {
        std::lock_guard lock(regs::regs_mutex);
        regs::write(regs::CONTROL, 1);
        regs::write(regs::CONTROL, 3);
        regs::write(regs::FAN, 0xFFF);
        regs::write(regs::ATTEN, 0);
        regs::set_bits(regs::CONTROL, 0x1A);
    }
    for (int i = 0; i < 1000 && (regs::read(regs::POWER_GOOD) & 0x3F0000) != 0x3F0000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ClkGenInit();
    SynthInit(0);
    ADCInit();
    DACtx();
    DACrx(1);
    if (!CalibrationInit())
        fuzz::broken("calibration did not load");
    LoadCalibrationTx(SynthTx, 0);

    fs_fake::reset(512, kFatAreaBytes / 512 + kDataBlocks);
    fs_fake::make_pool(48u << 20);
    filesystem& fs = disk_fs();
    use_filesystem(fs);
    if (!fs.init_filesystem(fs_fake::device()))
        fuzz::broken("the empty disk did not mount");
    metadata m{};
    m.sample_rate = 200000000;
    m.nsamples = 10000;
    fs.create_file("first", m, 40);
    m.format = REAL_16;
    fs.create_file("second", m, 300);
    m.format = CPLX_16;
    fs.create_file(std::string(200, 'n'), m, 7);
    base().disk = fs_fake::snapshot();
    base().fs = fs;
}

bool excluded(std::uint8_t code)
{
    switch (code) {
    case 0x07:
    case 0x21:
    case 0x22:
    case 0x7D:
    case 0xFE:
    case 0xFF: return true;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    bring_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > framing::kMaxFrame)
        return -1;
    IntErr = false;
    AppExit = false;
    interface = 0;
    fs_fake::power_on();
    fs_fake::restore(base().disk);
    // A copy gives the files lists of their own: a list shared with the
    // saved state would look held by a transfer, and its blocks would wait.
    disk_fs() = base().fs;
    char message[kErrQueMessageSize];
    while (mq_receive(ErrQue, message, sizeof message, nullptr) > 0) {
    }

    std::copy(data, data + size, rx_buffer);
    rx_len = size;
    // Frame by frame as the control thread cuts them; an excluded command's
    // frame is taken off unanswered (changing its bytes instead would cut
    // the stream differently).
    for (;;) {
        const framing::scan_result r = framing::find_frame(rx_buffer, &rx_len);
        if (r.what != framing::verdict::frame)
            break;
        if (excluded(rx_buffer[0])) {
            framing::consume(rx_buffer, &rx_len, r.size);
            continue;
        }
        if (!USBctrlParse(rx_buffer, &rx_len))
            break;
    }
    check_sound(disk_fs());
    return 0;
}
