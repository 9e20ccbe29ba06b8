/*
 * Each setter moves a whole vector in under one mutex. A slot connected directly to update() runs
 * inside setY with that mutex still held, so it must not lock it again.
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

QVariantList PlotData::yValues() const
{
    std::lock_guard lock(mutex_);
    QVariantList out;
    out.reserve(static_cast<int>(y_.size()));
    for (float v : y_) out << v;
    return out;
}

} // namespace StreamCask
