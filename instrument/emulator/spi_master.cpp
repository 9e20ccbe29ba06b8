/*
 * Carries a word from a register write to a chip and keeps a record of it. The master decides from
 * the time passed in whether it is idle; if so, it notes the word, starts the busy period and
 * hands the word to the chip, which records and logs it before acting on it. Chips override the
 * status and control hooks only where they have something to report.
 */
#include "emulator/spi_master.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace emu {

SpiChip::SpiChip(std::filesystem::path log)
{
    if (log.empty())
        return;
    std::error_code ignored;
    std::filesystem::create_directories(log.parent_path(), ignored);
    log_fd_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // A log that cannot be opened is not fatal: the descriptor stays negative, receive skips the
    // file and the words are still kept in memory.
    if (log_fd_ < 0)
        std::fprintf(stderr, "emulator: cannot open SPI log %s\n", log.c_str());
}

SpiChip::~SpiChip()
{
    if (log_fd_ >= 0)
        ::close(log_fd_);
}

void SpiChip::receive(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now)
{
    words_.push_back({word, control});
    if (log_fd_ >= 0) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "%08X %08X\n", unsigned(word), unsigned(control));
        // One write per line with O_APPEND: a reader never sees half a line.
        while (::write(log_fd_, line, static_cast<std::size_t>(n)) < 0 && errno == EINTR) {
        }
    }
    on_word(word, control, now);
}

std::uint32_t SpiChip::status(std::uint32_t, std::chrono::steady_clock::time_point) const { return 0; }

void SpiChip::control_changed(std::uint32_t, std::uint32_t) {}

SpiMaster::SpiMaster(std::unique_ptr<SpiChip> chip, std::uint32_t busy_bit, bool stuck,
                     std::chrono::nanoseconds transfer_time)
    : chip_(std::move(chip)), busy_bit_(busy_bit), stuck_(stuck), transfer_time_(transfer_time)
{}

void SpiMaster::write(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now)
{
    // With a transfer time of 2000 ns, a second word after 1000 ns is lost and one after 2000 ns
    // is accepted. A lost word changes neither last_word_ nor the end of the running transfer.
    if (busy(now)) {
        ++lost_;
        return;
    }
    started_ = true;
    last_word_ = word;
    busy_until_ = now + transfer_time_;
    if (!stuck_)
        chip_->receive(word, control, now);
}

bool SpiMaster::busy(std::chrono::steady_clock::time_point now) const
{
    // A stuck master looks idle until its first write, then stays busy whatever the time.
    if (stuck_)
        return started_;
    return now < busy_until_;
}

std::uint32_t SpiMaster::status(std::uint32_t control, std::chrono::steady_clock::time_point now) const
{
    return (busy(now) ? busy_bit_ : 0u) | chip_->status(control, now);
}

// The chip's byte replaces the low byte sent: a last word of 0x00A52500 and an answer of 0x35 read
// as 0x00A52535.
std::uint32_t SpiMaster::read_register() const { return (last_word_ & ~0xFFu) | chip_->read_back(); }

} // namespace emu
