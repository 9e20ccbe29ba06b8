#pragma once
// The FPGA's serial (SPI) masters and the chips behind them.
//
// The device program writes a command word into a chip's FPGA register; the
// master shifts it out and shows a busy bit in STATUS until the transfer is
// done. Each chip is a small state machine that sees every word it receives
// (with the CONTROL word of that moment), drives its own STATUS bits and may
// shift a byte back (the DAC's register reads).
//
// Every word a chip receives is kept in memory (words()) and appended to a
// log file in the state directory, one line "WORD CONTROL" in hexadecimal,
// so that a test in another process can read back what was sent. The log is
// emptied when the chip is created (every start of the instrument).
//
// Contract: not thread-safe; SpiBus (spi_bus.hpp) serialises all use.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace emu {

struct SpiWord {
    std::uint32_t word = 0;
    std::uint32_t control = 0; // CONTROL when the word arrived
};

class SpiChip {
public:
    // `log` empty: no log file.
    explicit SpiChip(std::filesystem::path log);
    virtual ~SpiChip();
    SpiChip(const SpiChip&) = delete;
    SpiChip& operator=(const SpiChip&) = delete;

    // A whole word has been shifted in: logged, then handed to on_word.
    void receive(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now);
    // The byte shifted out during the last word (0 unless it was a read).
    virtual std::uint8_t read_back() const { return 0; }
    // The STATUS bits this chip drives, at `now`.
    virtual std::uint32_t status(std::uint32_t control, std::chrono::steady_clock::time_point now) const;
    // CONTROL changed from `before` to `after`.
    virtual void control_changed(std::uint32_t before, std::uint32_t after);

    const std::vector<SpiWord>& words() const { return words_; }

protected:
    virtual void on_word(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now) = 0;

private:
    std::vector<SpiWord> words_;
    int log_fd_ = -1;
};

// One master: a word written while the master is idle goes to the chip and
// keeps the busy bit set for the transfer time. A stuck master (fault knob)
// never finishes its first transfer, so its chip receives nothing and the
// busy bit stays set. A word written while busy is lost, as on the wire.
class SpiMaster {
public:
    SpiMaster(std::unique_ptr<SpiChip> chip, std::uint32_t busy_bit, bool stuck,
              std::chrono::nanoseconds transfer_time);

    void write(std::uint32_t word, std::uint32_t control, std::chrono::steady_clock::time_point now);
    bool busy(std::chrono::steady_clock::time_point now) const;
    // Busy bit plus the chip's own STATUS bits.
    std::uint32_t status(std::uint32_t control, std::chrono::steady_clock::time_point now) const;
    // The register as read back: the last word with the chip's byte in bits 0-7.
    std::uint32_t read_register() const;
    // Words written while the master was busy.
    std::uint64_t lost_words() const { return lost_; }

    SpiChip& chip() { return *chip_; }
    const SpiChip& chip() const { return *chip_; }

private:
    std::unique_ptr<SpiChip> chip_;
    const std::uint32_t busy_bit_;
    const bool stuck_;
    const std::chrono::nanoseconds transfer_time_;
    bool started_ = false;
    std::uint32_t last_word_ = 0;
    std::chrono::steady_clock::time_point busy_until_{};
    std::uint64_t lost_ = 0;
};

} // namespace emu
