// The device program: start-up, the temperature watch, shutdown and restart.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "common/hw/usb.hpp"
#include "platform/nodes.hpp"
#include "platform/system.hpp"
#include "protocol/control.hpp"
#include "protocol/storage_commands.hpp"
#include "queues/data.hpp"
#include "queues/msgque.hpp"
#include "queues/task.hpp"
#include "rf/rf.hpp"
#include "runtime/app.hpp"
#include "runtime/copy.hpp"
#include "runtime/flash.hpp"
#include "runtime/monitors.hpp"
#include "runtime/regs.hpp"
#include "runtime/threads.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme_io.hpp"

namespace {

using namespace std::chrono_literals;

// DiskPowerUp makes this configfs directory to hold the overlay, and ShutdownAndRestart removes it
// before the disk loses power.
constexpr const char* kPcieOverlay = "/sys/kernel/config/device-tree/overlays/pcie";
// Includes the three lines of kDiskPower, so GpioInit leaves the disk unpowered until DiskPowerUp
// raises them.
constexpr const char* kGpioLines[] = {"915", "917", "918", "919", "920", "921", "960"};
constexpr const char* kDiskPower[] = {"918", "919", "960"};

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::string gpio_file(const char* line, const char* file)
{
    return std::string("/sys/class/gpio/gpio") + line + "/" + file;
}

// Polls `ready` until it holds or `limit` has passed (checked once more at
// the end, so a slow poll cannot miss a condition that came true in time).
template <typename Ready> bool wait_until(Ready ready, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return ready();
}

// Diagnostic dump of the USB controller and its PHY's first registers.
void ProbeUSB()
{
    int fd = platform::open_node("/dev/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qerror("Dockard : Unable to open /dev/mem");
        TidyUp();
    }
    // 16 pages, which is 64 KiB with 4096-byte pages. The registers are used after the descriptor
    // is closed, so the mapping must not depend on it.
    platform::Registers* usb = platform::map_registers(fd, usbc::kPhysAddress, 16 * page_size());
    platform::close_node(fd);
    if (!usb) {
        qerror("Dockard : Unable to map USB registers");
        TidyUp();
    }
    std::printf("USB ID VERSION = %08X\r\n", unsigned(usb->read(usbc::ID)));
    // A PHY register is read in two steps through the same viewport register: this write requests
    // the read, and after the 10 ms pause the register is read back for the result.
    usb->write(usbc::ULPI_VIEWPORT, usbc::ulpi_read(0));
    std::this_thread::sleep_for(10ms);
    std::printf("Vendor ID low = %08X\r\n", unsigned(usb->read(usbc::ULPI_VIEWPORT)));
    usb->write(usbc::ULPI_VIEWPORT, usbc::ulpi_read(1));
    std::this_thread::sleep_for(10ms);
    std::printf("Vendor ID hig = %08X\r\n", unsigned(usb->read(usbc::ULPI_VIEWPORT)));
    // The bound is inclusive: 33 registers, 0x00 to 0x20, at 10 ms each, so the dump adds about a
    // third of a second to start-up.
    for (unsigned i = 0; i <= 32; ++i) {
        usb->write(usbc::ULPI_VIEWPORT, usbc::ulpi_read(i));
        std::this_thread::sleep_for(10ms);
        std::printf("0x%02X = %08X\r\n", i, unsigned(usb->read(usbc::ULPI_VIEWPORT)));
    }
}

void GpioInit()
{
    // All lines are exported first, because a line's gpioN directory, with the files written
    // below, exists only after its export.
    for (const char* line : kGpioLines)
        echo("/sys/class/gpio/export", line);
    for (const char* line : kGpioLines) {
        // Direction comes before value: sysfs refuses a value written to a line that is still an
        // input.
        echo(gpio_file(line, "direction").c_str(), "out");
        echo(gpio_file(line, "value").c_str(), "0");
    }
}

void SchedInit()
{
    int min = sched_get_priority_min(SCHED_FIFO);
    int max = sched_get_priority_max(SCHED_FIFO);
    std::printf("Priorities : %d -> %d\r\n", min, max);
    int policy;
    sched_param param{};
    // The pthread calls return their error number and do not set errno, so it is copied there
    // before qerror.
    if (int rc = pthread_getschedparam(pthread_self(), &policy, &param); rc != 0) {
        errno = rc;
        qerror("SchedInit : Can't get scheduling parameters");
        TidyUp();
    }
    // The middle of the range: Linux gives 1 to 99 for SCHED_FIFO, hence 50.
    param.sched_priority = (min + max) / 2;
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
        errno = rc;
        qerror("SchedInit : Can't set scheduling parameters");
        // Where the platform does not insist on real-time scheduling, as in the emulated one, the
        // refusal is only reported and start-up goes on under the present policy.
        if (platform::realtime_required())
            TidyUp();
    }
    std::puts("Scheduling initialised\r");
}

void PowerUpAnalogue()
{
    // Declared outside the locked block so that the failure is handled after the mutex is
    // released. PowerDown gives up after 3 seconds without the mutex, which would leave the
    // supplies on.
    bool good;
    {
        std::lock_guard lock(regs::regs_mutex);
        regs::write(regs::CONTROL, fpga::kControlRxReset);
        // Board power is applied in two stages, this first part and then the full mask below, with
        // the receive path held in reset throughout.
        regs::write(regs::CONTROL, fpga::kControlRxReset | fpga::kControlBoardPowerFirst);
        regs::version();
        regs::write(regs::FAN, 0xFFF);
        regs::write(regs::ATTEN, 0);
        regs::set_bits(regs::CONTROL, fpga::kControlBoardPower);
        // Every bit of kPowerGoodAll must be set in the same reading; one supply still missing
        // keeps the poll going for up to a second, with regs_mutex held.
        good = wait_until([] { return (regs::read(regs::POWER_GOOD) & fpga::kPowerGoodAll) == fpga::kPowerGoodAll; },
                          1000ms);
    }
    // TidyUp powers down under regs_mutex: it must be free by then.
    if (!good) {
        errno = ETIMEDOUT;
        qerror("Pyrell : Power supplies bad");
        TidyUp();
    }
}

// Resets the receive path and both ring controllers together, then starts reception. The ring's
// bounds are written before kRxCtrlRun, so the receiver does not start on stale addresses.
void ReceivePathInit()
{
    std::lock_guard lock(regs::regs_mutex);
    regs::set_bits(regs::CONTROL, fpga::kControlRxReset);
    regs::write(regs::RX_CTRL, fpga::kRxCtrlReset);
    regs::write(regs::TX_CTRL, fpga::kTxCtrlReset);
    std::this_thread::sleep_for(10ms);
    // A single write releases the reset and enables reception; the read keeps the other CONTROL
    // bits, among them the board power set by PowerUpAnalogue.
    regs::write(regs::CONTROL, (regs::read(regs::CONTROL) & ~fpga::kControlRxReset) | fpga::kControlRxEnable);
    regs::write(regs::RX_ADDR, fpga::kRxRingStart);
    regs::write(regs::RX_END, fpga::kRxRingEnd);
    regs::write(regs::RX_CTRL, fpga::kRxCtrlRun);
    // An unlocked PLL is not fatal: after a second it is printed and start-up continues.
    bool locked =
        wait_until([] { return (regs::read(regs::STATUS) & fpga::kStatusPll) == fpga::kStatusPllLocked; }, 1000ms);
    if (!locked)
        std::printf("StreamCask: PLL not locked after 1s\n");
}

void DiskPowerUp()
{
    // Relies on GpioInit having exported these lines as outputs. Power comes 10 ms before the
    // overlay, which makes the kernel look for the PCIe host.
    for (const char* line : kDiskPower)
        echo(gpio_file(line, "value").c_str(), "1");
    std::this_thread::sleep_for(10ms);
    // Loads the PCIe host's device-tree overlay; results ignored, as the
    // disk's own start-up reports what is missing.
    std::string overlay = platform::path(kPcieOverlay);
    (void)mkdir(overlay.c_str(), 0755);
    (void)copy_file(platform::path("/lib/firmware/pcie.dtbo"), overlay + "/dtbo");
}

void ReadTemperatureLimit()
{
    // Set before the read, so that a failed read leaves the default limit in force.
    tlimit = 80;
    if (mtd_read_boot_block(1, bootenv, sizeof bootenv, 1) != 0) {
        std::puts("EnvMonThread : Failed to read boot block from flash\r");
        return;
    }
    tlimit = TemperatureLimit(bootenv);
}

void MainLoop()
{
    xadc_record record{};
    // Stays false until a reading succeeds, so the initial 0 is never compared with the limit.
    bool known = false;
    int temperature = 0;
    while (!AppExit) {
        // A failed reading keeps the last good temperature.
        if (xADC_stats(&record, 0)) {
            temperature = xADC_die_temperature(record);
            known = true;
        }
        // Strictly above: with a limit of 80, a reading of 80 carries on and 81 ends the loop. The
        // caller then restarts the instrument just as it does for AppExit.
        if (known && temperature > tlimit)
            break;
        std::this_thread::sleep_for(100ms);
    }
}

// Takes the disk down in the reverse of its start: disk work and tasks end first, then the overlay
// is removed, and only then is the power cut.
[[noreturn]] void ShutdownAndRestart()
{
    nvme_io::shutdown();
    task::shutdown();
    (void)rmdir(platform::path(kPcieOverlay).c_str());
    for (const char* line : kDiskPower)
        echo(gpio_file(line, "value").c_str(), "0");
    std::this_thread::sleep_for(100ms);
    std::puts("Tessiv : Restarting\r");
    // Flushed now because a successful restart does not return here, and buffered text could be
    // lost with the process.
    std::fflush(stdout);
    platform::restart();
    qerror("Tessiv : Failed to restart");
    // Reached only if the restart failed. pause returns after each handled signal, so the loop is
    // what keeps this function from returning.
    for (;;)
        pause();
}

} // namespace

int tessiv_main(int argc, char** argv)
{
    // The console is read through a pipe by the launcher and by tests.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    SetPowerDown(PowerDown);
    BlockStopSignals();
    platform::init();

    // 1. Banner, signals, error queue.
    std::puts("\r**************\r\n* STREAMCASK *\r\n**************\r");
    SignalInit();
    ErrorQueue();
    std::printf("Page size = %08X\r\n", unsigned(page_size()));

    // 2-5. USB controller probe, register blocks, GPIO, FPGA image.
    ProbeUSB();
    regs::map();
    DevCfgMap();
    GpioInit();
    LoadFPGA();

    // 6-8. Task runner (before real-time scheduling, so it keeps the default
    // policy), transaction id, scheduling.
    task::init();
    if (int status = TransactionIDInit(argc, argv); status != 0)
        ExitProcess(status);
    SchedInit();

    // 9-14. Reserved memory, analogue board, clocks, converters, calibration.
    MapResv();
    CheckFPGA();
    PowerUpAnalogue();
    ClkGenInit();
    SynthInit(0);
    ADCInit();
    ReceivePathInit();
    DACtx();
    DACrx(1);
    if (!CalibrationInit())
        TidyUp();
    LoadCalibrationTx(SynthTx, 0);

    // 15-17. Disk, file system, data channel, service threads.
    DiskPowerUp();
    nvme_io::init();
    // The file system lives as long as the program: the storage commands
    // work on it until the process ends.
    static filesystem disk_fs;
    disk_fs.init_filesystem(nvme_io::disk());
    use_filesystem(disk_fs);
    data_init();
    start_thread(&LEDThreadId, LEDThread, 4, 0);
    start_thread(&USBctrlThreadId, USBctrlThread, 1, 0);
    start_thread(&USBconThreadId, USBconThread, 2, 0);

    // 18-19. Temperature limit, sensors.
    ReadTemperatureLimit();
    {
        std::lock_guard lock(xadc_mutex);
        xADC_reset_comms();
    }
    std::printf("StreamCask entering main loop\n");

    MainLoop();
    ShutdownAndRestart();
}
