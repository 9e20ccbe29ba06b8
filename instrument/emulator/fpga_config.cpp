#include "emulator/fpga_config.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include "emulator/bitstream.hpp"
#include "emulator/instrument.hpp"

namespace emu {

FpgaConfigPort::FpgaConfigPort(Instrument& instrument) : instrument_(instrument)
{
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "FPGA configuration port");
}

FpgaConfigPort::~FpgaConfigPort()
{
    // Closing the write end wakes every load thread (POLLHUP).
    ::close(stop_pipe_[1]);
    for (auto& load : loads_)
        load.thread.join();
    ::close(stop_pipe_[0]);
}

int FpgaConfigPort::open(int flags)
{
    if (instrument_.config().is("fpga_load", "fail")) {
        errno = EIO;
        return -1;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    if (!(flags & O_CLOEXEC))
        ::fcntl(fds[1], F_SETFD, 0);
    if (flags & O_NONBLOCK)
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);

    std::lock_guard lock(mutex_);
    join_finished_loads();
    unsigned generation = ++generation_;
    // Opening the port starts a new configuration: the PL is reset.
    instrument_.set_design(std::nullopt);
    set_prog_done('0');
    try {
        auto done = std::make_unique<std::atomic<bool>>(false);
        std::atomic<bool>* flag = done.get();
        loads_.push_back(Load{std::thread([this, fd = fds[0], generation, flag] {
                                  run(fd, generation);
                                  flag->store(true);
                              }),
                              std::move(done)});
    } catch (const std::system_error& error) {
        ::close(fds[0]);
        ::close(fds[1]);
        errno = error.code().value();
        return -1;
    }
    return fds[1];
}

std::size_t FpgaConfigPort::load_threads()
{
    std::lock_guard lock(mutex_);
    return loads_.size();
}

void FpgaConfigPort::join_finished_loads()
{
    std::erase_if(loads_, [](Load& load) {
        if (!load.done->load())
            return false;
        load.thread.join();
        return true;
    });
}

bool FpgaConfigPort::wait_stop(std::chrono::milliseconds timeout)
{
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void FpgaConfigPort::set_prog_done(char value)
{
    // In place, as sysfs does: a reader may keep the file open and rewind.
    auto file = instrument_.state().path("/sys/class/xdevcfg/xdevcfg/device/prog_done");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::pwrite(fd, &value, 1, 0) != 1 || ::ftruncate(fd, 1) != 0)
        std::fprintf(stderr, "emulator: cannot write %s\n", file.c_str());
    if (fd >= 0)
        ::close(fd);
}

void FpgaConfigPort::run(int read_fd, unsigned generation)
{
    std::string image;
    bool too_big = false;
    char buffer[65536];
    for (;;) {
        pollfd p[2] = {{read_fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents) {
            ::close(read_fd);
            return; // instrument going away
        }
        ssize_t n = ::read(read_fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        if (image.size() + static_cast<std::size_t>(n) > kMaxImage)
            too_big = true;
        else
            image.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(read_fd);

    auto design = too_big ? std::nullopt : parse_bitstream(image);
    bool configure = false;
    {
        std::lock_guard lock(mutex_);
        configure = generation == generation_; // a newer load has taken over
    }
    if (configure && design && !instrument_.config().is("fpga_load", "timeout")) {
        if (wait_stop(kConfigureDelay))
            return;
        std::lock_guard lock(mutex_);
        if (generation == generation_) {
            instrument_.set_design(design);
            set_prog_done('1');
        }
    } else if (configure && !design) {
        std::fprintf(stderr, "emulator: FPGA configuration port: not a valid bitstream (%zu bytes)\n", image.size());
    }
    ++finished_;
}

} // namespace emu
