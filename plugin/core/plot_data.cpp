/*
 * Keeps x and y values behind one mutex; only setY emits update(), so new x values should be set
 * before their y values.
 */
#include "plot_data.hpp"

namespace StreamCask {

PlotData::PlotData(QObject* parent) : QObject(parent) {}

PlotData::~PlotData()
{
    std::lock_guard lock(mutex_);
    disconnect(this, &PlotData::update, nullptr, nullptr);
}

void PlotData::setX(std::vector<float> x)
{
    std::lock_guard lock(mutex_);
    x_ = std::move(x);
}

void PlotData::setY(std::vector<float> y)
{
    std::lock_guard lock(mutex_);
    y_ = std::move(y);
    emit update();
}

} // namespace StreamCask
