#include "emulator/state.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "emulator/bitstream.hpp"

namespace emu {
namespace fs = std::filesystem;

StateDir::StateDir(fs::path root) : root_(fs::absolute(std::move(root)).lexically_normal())
{
    // "dir/" normalises to "dir/" with an empty filename; keep the plain form.
    if (!root_.has_filename() && root_.has_parent_path() && root_ != root_.root_path())
        root_ = root_.parent_path();
}

fs::path StateDir::path(std::string_view instrument_path) const
{
    // Resolve "." and ".." lexically against "/" so nothing climbs out.
    fs::path inside = (fs::path("/") / fs::path(instrument_path)).lexically_normal();
    fs::path out = root_;
    for (const auto& part : inside.relative_path())
        if (part != ".." && !part.empty())
            out /= part;
    return out;
}

bool write_file_if_missing(const fs::path& file, std::string_view contents)
{
    fs::create_directories(file.parent_path());
    // O_EXCL: never overwrite, even if two instruments start on one root.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throw fs::filesystem_error("creating", file, std::error_code(errno, std::generic_category()));
    }
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            throw fs::filesystem_error("writing", file, std::error_code(error, std::generic_category()));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace {

// A file of `size` zero bytes without writing them (sparse).
void sized_file_if_missing(const fs::path& file, std::size_t size)
{
    if (!write_file_if_missing(file, {}))
        return;
    fs::resize_file(file, size);
}

std::string padded(std::string_view text, std::size_t size)
{
    std::string out(text.substr(0, size - 1));
    out.resize(size, '\0');
    return out;
}

void put_u32(std::string& buffer, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        buffer[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Boot blocks of mtd1: erased flash (0xFF) except the blocks the program
// reads, which hold their record and zeros.
std::string boot_partition(const StateDefaults& defaults)
{
    std::string boot(flash::boot_size, '\xFF');
    auto block = [&](int n) -> std::size_t {
        std::size_t at = static_cast<std::size_t>(n) * flash::boot_block_size;
        std::fill_n(boot.begin() + static_cast<std::ptrdiff_t>(at), flash::boot_block_size, '\0');
        return at;
    };
    // Block 1: the over-temperature limit, decimal text.
    std::size_t limit = block(1);
    std::memcpy(boot.data() + limit, "80", 2);
    // Block 3: network settings: DHCP on, the instrument's own address, a
    // mask that fits it and no gateway (the emulated instrument is on loopback).
    std::size_t net = block(3);
    put_u32(boot, net + 0, 1);
    put_u32(boot, net + 4, defaults.address);
    put_u32(boot, net + 8, 0xFF000000);
    put_u32(boot, net + 12, 0);
    return boot;
}

} // namespace

void create_state_defaults(const StateDir& state, const StateDefaults& defaults)
{
    auto at = [&](std::string_view p) { return state.path(p); };
    fs::create_directories(state.root());

    // Device nodes that are plain files here; the backend puts the models behind them.
    for (auto node : {"/dev/mem", "/dev/uio0", "/dev/dma"})
        write_file_if_missing(at(node), {});

    // Flash partitions.
    for (int n = 0; n < 10; ++n) {
        fs::path file = at(fmt::format("/dev/mtd{}", n));
        switch (n) {
        case 1: write_file_if_missing(file, boot_partition(defaults)); break;
        case 3:
            write_file_if_missing(
                file, calibration_partition(defaults.serial, defaults.calibration, defaults.adc_full_scale_dbm));
            break;
        case 5: write_file_if_missing(file, padded("Tessiv30 emulated", flash::name_size)); break;
        case 6:
            write_file_if_missing(
                file,
                padded(fmt::format("Emulated Tessiv30, serial {:06X}", defaults.serial & 0xFFFFFF), flash::name_size));
            break;
        default: sized_file_if_missing(file, flash::other_size); break;
        }
    }

    // GPIO. Real sysfs creates gpioN/ on export; here they exist from the start.
    write_file_if_missing(at("/sys/class/gpio/export"), {});
    write_file_if_missing(at("/sys/class/gpio/unexport"), {});
    for (int gpio : {915, 916, 917, 918, 919, 920, 921, 960}) {
        write_file_if_missing(at(fmt::format("/sys/class/gpio/gpio{}/direction", gpio)), "in\n");
        write_file_if_missing(at(fmt::format("/sys/class/gpio/gpio{}/value", gpio)), "0\n");
    }

    write_file_if_missing(at("/sys/class/udc/ci_hdrc.0/state"), "not attached\n");
    write_file_if_missing(at("/sys/class/xdevcfg/xdevcfg/device/prog_done"), "0");

    // The launcher replaces the bitstream with the one of each application archive.
    fs::path bitstream = at("/home/app/Tessiv30.bit.bin");
    write_file_if_missing(bitstream, make_bitstream(BitstreamInfo{}));
    fs::create_directories(at("/home/root"));

    // A stand-in for the PCIe host overlay; only its presence matters.
    write_file_if_missing(at("/lib/firmware/pcie.dtbo"), std::string_view("\xD0\x0D\xFE\xED"
                                                                          "emulated pcie overlay\n",
                                                                          26));
    fs::create_directories(at("/sys/kernel/config/device-tree/overlays"));

    // The SSD's PCI function; the SSD model puts its registers behind resource0.
    const std::string pci = "/sys/bus/pci/devices/0000:01:00.0";
    write_file_if_missing(at(pci + "/enable"), "0\n");
    sized_file_if_missing(at(pci + "/config"), 256);
    sized_file_if_missing(at(pci + "/resource0"), 8192);
}

void reset_volatile_state(const StateDir& state)
{
    // The FPGA is unconfigured after power-up. Rewritten in place: a reader may
    // hold the file open.
    fs::path prog_done = state.path("/sys/class/xdevcfg/xdevcfg/device/prog_done");
    int fd = ::open(prog_done.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw fs::filesystem_error("resetting", prog_done, std::error_code(errno, std::generic_category()));
    bool ok = ::pwrite(fd, "0", 1, 0) == 1 && ::ftruncate(fd, 1) == 0;
    int error = errno;
    ::close(fd);
    if (!ok)
        throw fs::filesystem_error("resetting", prog_done, std::error_code(error, std::generic_category()));
}

void write_usb_state(const StateDir& state, std::string_view text)
{
    // Replaced in one step: the device program polls the file and must never
    // read it half written.
    fs::path file = state.path("/sys/class/udc/ci_hdrc.0/state");
    fs::path next = file;
    next += ".new";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << text << '\n';
        out.close();
        if (!out)
            throw fs::filesystem_error("writing", next, std::make_error_code(std::errc::io_error));
    }
    fs::rename(next, file);
}

std::string error_queue_name(const std::filesystem::path& root)
{
    std::string real;
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    } else {
        real = std::filesystem::absolute(root).lexically_normal().string();
    }
    // FNV-1a: short, stable across runs and builds.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : real) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return fmt::format("/Errors.{:012x}", hash & 0xFFFFFFFFFFFFull);
}

} // namespace emu
