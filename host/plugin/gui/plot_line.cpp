#include "plot_line.hpp"

#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QSGTransformNode>

#include <algorithm>
#include <mutex>

namespace StreamCask {

PlotLine::PlotLine(QQuickItem* parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    setClip(true);
}

void PlotLine::setData(PlotData* data)
{
    if (data == data_) return;
    if (data_) disconnect(data_, nullptr, this, nullptr);
    data_ = data;
    // The processing tasks emit update() on their own threads; the automatic
    // connection brings the repaint request to this item's thread.
    if (data) {
        connect(data, &PlotData::update, this, &QQuickItem::update);
        connect(data, &QObject::destroyed, this, &QQuickItem::update); // to draw the line empty
    }
    update();
}

void PlotLine::setColor(const QColor& color)
{
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void PlotLine::setView(const QRectF& view)
{
    if (qFuzzyCompare(view.x(), view_.x()) && qFuzzyCompare(view.y(), view_.y()) &&
        qFuzzyCompare(view.width(), view_.width()) && qFuzzyCompare(view.height(), view_.height()))
        return;
    view_ = view;
    transformDirty_ = true;
    emit viewChanged(view_);
    update();
}

void PlotLine::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChanged(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        transformDirty_ = true;
        update();
    }
}

QSGNode* PlotLine::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    // 1. What changed in the data: a new x axis (with a y of its length), or
    // a new y of the length already drawn.
    bool newX = false;
    bool newY = false;
    if (PlotData* d = data_.data()) {
        std::lock_guard lock(d->mutex());
        std::vector<float>& x = d->x();
        const std::vector<float>& y = d->y();
        if (!x.empty() && x.size() == y.size()) {
            x_.swap(x); // the PlotData keeps the old buffer, emptied
            x.clear();
            y_.assign(y.begin(), y.end());
            pointCount_ = static_cast<int>(x_.size());
            newX = newY = true;
        } else if (y.size() == static_cast<std::size_t>(pointCount_)) {
            y_.assign(y.begin(), y.end());
            newY = true;
        }
    } else {
        pointCount_ = 0; // no line, or it has gone away
    }

    // 2. The nodes: a transform over one line-strip geometry. A new point
    // count gets a new geometry node: the OpenGL renderer leaves a node it
    // first saw without vertices out of its batches, and a later
    // reallocation of that node's geometry alone does not bring it back, so
    // the samples line (empty until the first samples message) stayed
    // undrawn until something else made the renderer rebuild its batches.
    auto* transform = static_cast<QSGTransformNode*>(old);
    QSGGeometryNode* line = transform ? static_cast<QSGGeometryNode*>(transform->firstChild()) : nullptr;
    if (!transform) {
        transform = new QSGTransformNode;
        transformDirty_ = true;
    }
    if (!line || line->geometry()->vertexCount() != pointCount_) {
        if (line) {
            transform->removeChildNode(line);
            delete line;
        }
        line = new QSGGeometryNode;
        auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), pointCount_);
        geometry->setDrawingMode(QSGGeometry::DrawLineStrip);
        geometry->setLineWidth(2);
        line->setGeometry(geometry);
        line->setMaterial(new QSGFlatColorMaterial);
        line->setFlags(QSGNode::OwnsGeometry | QSGNode::OwnsMaterial);
        transform->appendChildNode(line);
        // Every vertex of the new geometry is written below.
        newX = newY = pointCount_ > 0;
    }

    // 3. Colour.
    auto* material = static_cast<QSGFlatColorMaterial*>(line->material());
    if (material->color() != color_) {
        material->setColor(color_);
        line->markDirty(QSGNode::DirtyMaterial);
    }

    // 4. Data rectangle onto the item: (x, y) -> (sx x - sx left, sy y - sy top).
    if (transformDirty_.exchange(false)) {
        const double sx = view_.width() != 0 ? width() / view_.width() : 0;
        const double sy = view_.height() != 0 ? height() / view_.height() : 0;
        const QMatrix4x4 m(float(sx), 0, 0, float(-sx * view_.left()), //
                           0, float(sy), 0, float(-sy * view_.top()),  //
                           0, 0, 1, 0,                                 //
                           0, 0, 0, 1);
        transform->setMatrix(m);
        transform->markDirty(QSGNode::DirtyMatrix);
    }

    // 5. Vertices: x only when a new axis came, y on every new vector.
    QSGGeometry::Point2D* v = line->geometry()->vertexDataAsPoint2D();
    const int n = std::min(pointCount_, line->geometry()->vertexCount());
    if (newX)
        for (int i = 0; i < n; ++i) v[i].x = x_[static_cast<std::size_t>(i)];
    if (newY) {
        for (int i = 0; i < n; ++i) v[i].y = y_[static_cast<std::size_t>(i)];
        line->markDirty(QSGNode::DirtyGeometry);
    }
    return transform;
}

} // namespace StreamCask
