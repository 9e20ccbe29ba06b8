#pragma once
// A one-line progress bar on stderr with the rate and the time left, for
// recordings and transfers. Silent unless stderr is a terminal, so that
// scripts and logs get only the results.
#include <chrono>
#include <string>

namespace StreamCask::cli {

class ProgressBar {
public:
    enum class Unit { Bytes, Samples };

    // `total` in the unit's amounts; the clock starts now.
    ProgressBar(std::string label, Unit unit, double total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // `done` of the total so far; redrawn at most ten times a second.
    void update(double done);
    // Draws the last state and ends the line (also done by the destructor).
    void finish();

    // Whether bars are drawn at all (stderr is a terminal).
    static bool shown();
    // The line for `done` after `elapsed` seconds, `width` columns wide:
    // label [#####-----]  45%  12.3 MB/s  0:03 left
    std::string line(double done, double elapsed, int width) const;

private:
    void draw(double done);

    std::string label_;
    Unit unit_;
    double total_;
    bool shown_;
    bool finished_ = false;
    double last_ = 0;
    std::chrono::steady_clock::time_point start_, drawn_;
};

} // namespace StreamCask::cli
