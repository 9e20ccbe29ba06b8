#pragma once
// One plot line's values, written by the sample-processing tasks and read by
// the line's drawing item on the render side, both under mutex().
#include <QObject>
#include <QVariantList>

#include <mutex>
#include <vector>

namespace StreamCask {

class PlotData : public QObject {
    Q_OBJECT
public:
    explicit PlotData(QObject* parent = nullptr);
    // Disconnects every update() connection under the mutex, so that no
    // drawing item is told to read a line that is going away.
    ~PlotData() override;

    // Replaces x; no signal (a new x axis takes effect with the next y).
    void setX(std::vector<float> x);
    // Replaces y and emits update() while holding the mutex.
    void setY(std::vector<float> y);

    // A copy of y, for probes and tests that reach the line only through
    // the meta-object system (another library's copy of this class).
    Q_INVOKABLE QVariantList yValues() const;

    // For the drawing item: hold mutex() while touching x() and y() (it may
    // move x out, leaving it empty).
    std::mutex& mutex() const { return mutex_; }
    std::vector<float>& x() { return x_; }
    std::vector<float>& y() { return y_; }

signals:
    void update();

private:
    mutable std::mutex mutex_;
    std::vector<float> x_;
    std::vector<float> y_;
};

} // namespace StreamCask
