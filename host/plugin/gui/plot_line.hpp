#pragma once
// One plot line drawn in the Qt Quick scene graph: a line strip whose
// vertices are the PlotData's (x, y) values, under a transform node that maps
// the data rectangle `view` onto the item. The x values are taken once (moved
// out of the PlotData); later updates of the same length rewrite only y, and
// a new view or item size only changes the matrix.
#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>

#include <atomic>
#include <vector>

#include "plugin/core/plot_data.hpp"

class QSGTransformNode;

namespace StreamCask {

class PlotLine : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(StreamCask::PlotData* data READ data WRITE setData)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QRectF view READ view WRITE setView NOTIFY viewChanged)

public:
    explicit PlotLine(QQuickItem* parent = nullptr);

    PlotData* data() const { return data_.data(); }
    // Held as a guarded pointer: a PlotData that goes away leaves the line
    // as it was last drawn, never a dangling read.
    void setData(PlotData* data);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QRectF view() const { return view_; }
    void setView(const QRectF& view);

    // Vertices in the geometry the last update left (for tests and probes).
    int pointCount() const { return pointCount_; }

signals:
    void colorChanged();
    void viewChanged(QRectF view);

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QPointer<PlotData> data_;
    QColor color_ = Qt::red;
    QRectF view_{0, 0, 1, 1};
    int pointCount_ = 0;
    std::atomic<bool> transformDirty_{true};
    // What the render side took from the PlotData, kept to avoid an
    // allocation per update.
    std::vector<float> x_;
    std::vector<float> y_;
};

} // namespace StreamCask
