#pragma once
// How long the event loop of this thread stalls, for the GUI benchmarks:
// the gaps between ticks of a 1 ms precise timer, with their longest, their
// percentiles and how many passed a bound.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <vector>

// Gaps between ticks of a 1 ms timer on this thread.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0)
                gaps_.push_back(now - last_);
            last_ = now;
        });
    }
    void start()
    {
        gaps_.clear();
        last_ = -1;
        clock_.start();
        timer_.start(1);
    }
    void stop() { timer_.stop(); }
    double maxMs() const { return gaps_.empty() ? 0 : *std::max_element(gaps_.begin(), gaps_.end()) / 1e6; }
    std::size_t over(double ms) const
    {
        return static_cast<std::size_t>(
            std::count_if(gaps_.begin(), gaps_.end(), [ms](qint64 g) { return g > ms * 1e6; }));
    }
    double percentileMs(double p) const
    {
        if (gaps_.empty())
            return 0;
        std::vector<qint64> s = gaps_;
        std::sort(s.begin(), s.end());
        return s[static_cast<std::size_t>(p * static_cast<double>(s.size() - 1))] / 1e6;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    std::vector<qint64> gaps_;
};
