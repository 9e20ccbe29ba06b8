/*
 * Draws a one-line progress display on stderr, rewritten in place, and only when stderr is a
 * terminal. update() records each value but redraws at most every 100 ms; finish() draws the last
 * recorded value and ends the line.
 */
#include "progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "units.hpp"

namespace StreamCask::cli {

namespace {

int terminalWidth()
{
    // Falls back to 80 columns when the size cannot be read or is below 20.
    winsize w{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col >= 20) return w.ws_col;
    return 80;
}

} // namespace

ProgressBar::ProgressBar(std::string label, Unit unit, double total)
    : label_(std::move(label)), unit_(unit), total_(total), shown_(shown()), start_(std::chrono::steady_clock::now())
{}

ProgressBar::~ProgressBar() { finish(); }

bool ProgressBar::shown() { return ::isatty(STDERR_FILENO) == 1; }

std::string ProgressBar::line(double done, double elapsed, int width) const
{
    // A total of 0 counts as complete, which also avoids a division by zero.
    const double fraction = total_ > 0 ? std::clamp(done / total_, 0.0, 1.0) : 1.0;
    const double rate = elapsed > 0 ? done / elapsed : 0;
    const std::string unit = unit_ == Unit::Bytes ? "B/s" : "S/s";
    std::string tail = fmt::format(" {:3.0f}%  {:>10}  ", fraction * 100, rate > 0 ? si(rate, unit) : "");
    if (fraction >= 1)
        tail += clock(std::floor(elapsed + 0.5)); // how long it took, not a time still to wait
    else
        tail += clock(rate > 0 ? (total_ - done) / rate : NAN) + " left";
    // The 3 stands for the space and two brackets, the 1 keeps the last column free so the line
    // does not wrap. With width 80, a 3-character label and a tail of 29, the bar has 44 cells, 22
    // of them filled at 50%.
    const int bar = std::max(10, width - 1 - static_cast<int>(label_.size() + 3 + tail.size()));
    const int filled = static_cast<int>(std::floor(fraction * bar));
    return fmt::format("{} [{}{}]{}", label_, std::string(static_cast<std::size_t>(filled), '#'),
                       std::string(static_cast<std::size_t>(bar - filled), '-'), tail);
}

void ProgressBar::draw(double done)
{
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const std::string text = line(done, elapsed, terminalWidth());
    // \r and "erase to the end of the line": a shorter line leaves nothing behind.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
    drawn_ = now;
}

void ProgressBar::update(double done)
{
    // Stored before the early returns, so that finish() shows the final value even if its redraw
    // was skipped here.
    last_ = done;
    if (!shown_ || finished_) return;
    if (std::chrono::steady_clock::now() - drawn_ < std::chrono::milliseconds(100)) return;
    draw(done);
}

void ProgressBar::finish()
{
    // The destructor calls this again after an explicit finish(); the flag prevents a second line.
    if (finished_) return;
    finished_ = true;
    if (!shown_) return;
    draw(last_);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace StreamCask::cli
