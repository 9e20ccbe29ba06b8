// The emulated instrument: device nodes are files, sockets and pipes under the
// state directory, and registers belong to the hardware models.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mtd/mtd-user.h>
#include <new>
#include <optional>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/emulated/backend.hpp"
#include "platform/emulated/state.hpp"
#include "platform/nodes.hpp"

namespace platform {
namespace {

using emulated::backend;

// The bus-address query of /dev/dma.
constexpr unsigned long kDmaGetBusAddress = 0x8004F000;

// Gives different spellings of a node one name, so that the string comparisons below work:
// "dev/mem" and "/dev/../dev/mem" both become "/dev/mem". The work is purely textual and follows
// no symbolic links.
std::string normalise(std::string_view instrument_path)
{
    return (std::filesystem::path("/") / std::filesystem::path(instrument_path)).lexically_normal().string();
}

// Notes which node a descriptor stands for; ioctl_node and the map functions choose their
// behaviour by it. A number the kernel hands out again simply replaces its old entry.
void remember(int fd, std::string node)
{
    auto& b = backend();
    std::lock_guard lock(b.fds_mutex);
    b.fds[fd] = std::move(node);
}

// Connects to whoever plays the USB host on a gadget endpoint's socket.
int connect_endpoint(const std::filesystem::path& socket_path, int flags)
{
    // The close-on-exec flag is set at creation, which leaves no moment in which a child process
    // could inherit the socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int dir = -1;
    std::string target = socket_path.string();
    // The comparison is >= because the terminating null needs a byte too: with the 108 bytes Linux
    // gives sun_path, 107 characters still fit.
    if (target.size() >= sizeof address.sun_path) {
        // Too long for sun_path: reach it through the directory's descriptor.
        dir = ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            // close may overwrite errno, so the caller's reason is saved around it here and below.
            int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        // Gives a short name such as /proc/self/fd/7/fennick_usb_ctrl, whatever the length of the
        // root. The directory descriptor must stay open until connect has resolved it.
        target = fmt::format("/proc/self/fd/{}/{}", dir, socket_path.filename().string());
    }
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = errno;
    if (dir >= 0)
        ::close(dir);
    if (rc != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    // Set only after connecting, so that connect waits if the host's backlog is full instead of
    // failing with EAGAIN.
    if (flags & O_NONBLOCK)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One mapped window: it adds its base to the offset and passes the access to the model. It does
// not own the model, so it must not be used after the instrument has stopped.
class ModelRegisters final : public Registers {
public:
    ModelRegisters(emu::RegisterModel* model, std::uint32_t base, std::size_t length)
        : model_(model), base_(base), length_(length)
    {}
    std::uint32_t read(std::uint32_t offset) const override
    {
        check(offset);
        return model_->read(base_ + offset);
    }
    void write(std::uint32_t offset, std::uint32_t value) override
    {
        check(offset);
        model_->write(base_ + offset, value);
    }

private:
    // A real window faults on these; so does this one, loudly.
    void check(std::uint32_t offset) const
    {
        // In a 4096-byte window offset 4092 is the last register; 4096 is past the end, and 2 is
        // not a multiple of 4.
        if (offset % 4 != 0 || offset + 4 > length_) {
            std::fprintf(stderr, "emulator: register access at offset 0x%X outside a window of 0x%zX bytes\n", offset,
                         length_);
            // Ends the process, as neither read nor write has a way to report an error.
            std::abort();
        }
    }
    emu::RegisterModel* model_;
    // Where the window starts in the model's own register offsets, as set by map_window.
    std::uint32_t base_;
    std::size_t length_;
};

} // namespace

std::string path(std::string_view instrument_path)
{
    emu::Instrument* instrument = emulated::instrument();
    if (!instrument)
        return {}; // before init nothing resolves: never the PC's own /dev or /sys
    return instrument->state().path(instrument_path).string();
}

// Chooses by the normalised name between a socket connection, the configuration port and a plain
// file in the state directory, then records the name for the later calls on the descriptor.
int open_node(const char* instrument_path, int flags)
{
    emu::Instrument* instrument = emulated::instrument();
    if (!instrument) {
        errno = ENODEV;
        return -1;
    }
    std::string node = normalise(instrument_path);
    int fd;
    if (node == "/dev/fennick_usb_ctrl" || node == "/dev/fennick_usb_data") {
        fd = connect_endpoint(instrument->state().path(node), flags);
    } else if (node == "/dev/xdevcfg") {
        if ((flags & O_ACCMODE) == O_RDONLY) {
            errno = EINVAL; // the port only takes a bitstream
            return -1;
        }
        // Taken before the port is open, so a load made through this descriptor cannot already be
        // in the count. If it were, close_node would wait for a change that had already happened.
        const unsigned loads = instrument->fpga_loads_finished();
        fd = instrument->open_config_port(flags);
        if (fd >= 0) {
            std::lock_guard lock(backend().fds_mutex);
            backend().config_loads[fd] = loads;
        }
    } else {
        // The mode matters only when the flags contain O_CREAT.
        fd = ::open(instrument->state().path(node).c_str(), flags, 0666);
    }
    if (fd >= 0)
        remember(fd, std::move(node));
    return fd;
}

// Answers from the recorded node name and never passes the request to the kernel. A descriptor
// that open_node did not record fails with EBADF before the request is looked at.
int ioctl_node(int fd, unsigned long request, void* argument)
{
    std::string node = emulated::node_of(fd);
    if (node.empty()) {
        errno = EBADF;
        return -1;
    }
    // "/dev/mtd" is 8 characters long, and what follows must be digits to the end: "/dev/mtd3"
    // matches, "/dev/mtdblock3" does not.
    if (node.starts_with("/dev/mtd") && node.size() > 8 &&
        node.find_first_not_of("0123456789", 8) == std::string::npos && request == MEMGETINFO) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return -1;
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = static_cast<std::uint32_t>(st.st_size);
        info.erasesize = emu::flash::erase_size;
        info.writesize = 1;
        info.oobsize = 0;
        std::memcpy(argument, &info, sizeof info);
        return 0;
    }
    // The caller's argument must have room for 32 bits; memcpy puts no alignment demand on it.
    if (node == "/dev/dma" && request == kDmaGetBusAddress) {
        std::uint32_t bus = emu::bus::dma_base;
        std::memcpy(argument, &bus, sizeof bus);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int close_node(int fd)
{
    // Empty for ordinary descriptors. A plain number would not do, as 0 is a valid count for the
    // first load.
    std::optional<unsigned> config_load;
    {
        auto& b = backend();
        std::lock_guard lock(b.fds_mutex);
        // Forgotten before the close: once closed, the number may go to another thread's
        // open_node, and erasing it then would drop the new entry. The block also releases the
        // lock before the wait below.
        b.fds.erase(fd);
        if (auto it = b.config_loads.find(fd); it != b.config_loads.end()) {
            config_load = it->second;
            b.config_loads.erase(it);
        }
    }
    const int rc = ::close(fd);
    // Closing the configuration port returns once the FPGA has taken the
    // image (configured, or refused it), as the driver's release does after
    // its last transfer: the program's 1 s wait for prog_done then measures
    // the FPGA, not how long this PC takes to schedule the model's thread.
    if (config_load)
        if (emu::Instrument* instrument = emulated::instrument()) {
            // If 4 loads were finished at open, the loop ends as soon as the count is no longer 4.
            // After 30 s it gives up without an error, and the result of close is returned either
            // way.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (instrument->fpga_loads_finished() == *config_load && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    return rc;
}

// The window refers to the model and not to the descriptor, which is why the descriptor may be
// closed afterwards.
Registers* map_registers(int fd, std::uint64_t offset, std::size_t length)
{
    emu::Instrument* instrument = emulated::instrument();
    std::string node = emulated::node_of(fd);
    if (!instrument || node.empty()) {
        errno = EBADF;
        return nullptr;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Checked before the address is looked up, so 0x40000004 gives EINVAL although a block lives
    // there.
    if (length == 0 || offset % page != 0) {
        errno = EINVAL; // as mmap
        return nullptr;
    }
    std::uint32_t base = 0;
    emu::RegisterModel* model = instrument->map_window(node, offset, length, &base);
    if (!model)
        return nullptr; // errno ENXIO
    // Running out of memory is reported through errno, like the other failures, so the allocation
    // must not throw.
    std::unique_ptr<Registers> window(new (std::nothrow) ModelRegisters(model, base, length));
    if (!window) {
        errno = ENOMEM;
        return nullptr;
    }
    auto& b = backend();
    std::lock_guard lock(b.windows_mutex);
    b.windows.push_back(std::move(window));
    // Read while the lock is still held, or another thread's window could be the last one. Growth
    // of the vector moves the owning pointers, not the windows, so addresses handed out earlier
    // stay valid.
    return b.windows.back().get();
}

// Destroys the window. A null or unknown pointer matches no entry and changes nothing; the length
// is not needed.
void unmap_registers(Registers* window, std::size_t)
{
    auto& b = backend();
    std::lock_guard lock(b.windows_mutex);
    std::erase_if(b.windows, [&](const std::unique_ptr<Registers>& w) { return w.get() == window; });
}

// The three memory nodes give pointers into the one emulated memory, so the program and the models
// see the same bytes. Other nodes are mapped as files.
void* map_memory(int fd, std::uint64_t offset, std::size_t length)
{
    emu::Instrument* instrument = emulated::instrument();
    std::string node = emulated::node_of(fd);
    if (!instrument || node.empty()) {
        errno = EBADF;
        return nullptr;
    }
    if (length == 0) {
        errno = EINVAL;
        return nullptr;
    }
    void* p = nullptr;
    // Here the offset is the bus address itself. The two nodes below have a fixed base and accept
    // nothing but offset 0.
    if (node == "/dev/mem") {
        p = instrument->memory().to_virt(offset, length);
    } else if (node == "/dev/uio0") {
        if (offset == 0 && length <= emu::bus::reserved_size)
            p = instrument->memory().to_virt(emu::bus::reserved_base, length);
    } else if (node == "/dev/dma") {
        if (offset == 0 && length <= emu::bus::dma_size)
            p = instrument->memory().to_virt(emu::bus::dma_base, length);
    } else {
        p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
        return p == MAP_FAILED ? nullptr : p;
    }
    if (!p)
        errno = ENXIO;
    return p;
}

// Keeps no list of mappings: the address itself shows whether it lies in emulated memory or came
// from mmap.
int unmap_memory(void* address, std::size_t length)
{
    emu::Instrument* instrument = emulated::instrument();
    // Emulated physical memory outlives every mapping of it.
    if (instrument && instrument->memory().to_bus(address) != ~std::uint64_t{0})
        return 0;
    return ::munmap(address, length);
}

} // namespace platform
