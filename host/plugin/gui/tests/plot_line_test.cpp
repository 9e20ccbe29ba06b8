// PlotLine's scene-graph update, called as the renderer calls it, and its
// node tree inspected: x taken once and only with a y of its length, y
// rewritten in place, the view and the item size only in the matrix, a
// PlotData that goes away leaves the line empty; and the QML type.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QSGRendererInterface>
#include <QSGTransformNode>
#include <QtTest>

#include <memory>
#include <numeric>

#include "plugin/core/plot_data.hpp"
#include "plugin/gui/plot_line.hpp"
#include "plugin/gui/qml_registration.hpp"

using StreamCask::PlotData;
using StreamCask::PlotLine;

namespace {

// Opens the protected update to the test; owns the node tree it returns.
class ProbedLine : public PlotLine {
public:
    ~ProbedLine() override { delete node_; }
    QSGTransformNode* render()
    {
        node_ = static_cast<QSGTransformNode*>(updatePaintNode(node_, nullptr));
        return node_;
    }
    QSGGeometryNode* line() const { return static_cast<QSGGeometryNode*>(node_->firstChild()); }
    std::vector<QPointF> vertices() const
    {
        std::vector<QPointF> out;
        const QSGGeometry* g = line()->geometry();
        for (int i = 0; i < g->vertexCount(); ++i)
            out.emplace_back(g->vertexDataAsPoint2D()[i].x, g->vertexDataAsPoint2D()[i].y);
        return out;
    }

private:
    QSGTransformNode* node_ = nullptr;
};

std::vector<float> ramp(int n, float start, float step)
{
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = start + step * float(i);
    return v;
}

std::vector<QPointF> points(const std::vector<float>& x, const std::vector<float>& y)
{
    std::vector<QPointF> out;
    for (std::size_t i = 0; i < x.size(); ++i) out.emplace_back(x[i], y[i]);
    return out;
}

} // namespace

class PlotLineTest : public QObject {
    Q_OBJECT

private slots:
    void firstUpdateTakesXAndY()
    {
        PlotData data;
        data.setX(ramp(4, 10, 1));
        data.setY({1, 2, 3, 4});
        ProbedLine line;
        line.setData(&data);
        line.render();
        QCOMPARE(line.pointCount(), 4);
        QCOMPARE(line.vertices(), points(ramp(4, 10, 1), {1, 2, 3, 4}));
        QCOMPARE(line.line()->geometry()->drawingMode(), uint(QSGGeometry::DrawLineStrip));
        QCOMPARE(line.line()->geometry()->lineWidth(), 2.0f);
        QVERIFY(data.x().empty());                 // moved out
        QCOMPARE(data.y().size(), std::size_t(4)); // copied
    }

    // The samples plot starts with x and no y: nothing is drawn and x waits
    // for the first y of its length.
    void xWaitsForAYOfItsLength()
    {
        PlotData data;
        data.setX(ramp(1024, 0, 1));
        ProbedLine line;
        line.setData(&data);
        line.render();
        QCOMPARE(line.pointCount(), 0);
        QCOMPARE(line.line()->geometry()->vertexCount(), 0);
        QCOMPARE(data.x().size(), std::size_t(1024));

        data.setY(ramp(1024, -5, 0.5f));
        line.render();
        QCOMPARE(line.pointCount(), 1024);
        QCOMPARE(line.vertices(), points(ramp(1024, 0, 1), ramp(1024, -5, 0.5f)));
        QVERIFY(data.x().empty());
    }

    // Later updates of the same length rewrite y and reuse x; a y of another
    // length without a new x is not drawn; a new x with its y replaces both.
    void laterUpdatesRewriteOnlyY()
    {
        PlotData data;
        data.setX(ramp(3, 0, 2));
        data.setY({0, 0, 0});
        ProbedLine line;
        line.setData(&data);
        line.render();

        data.setY({7, 8, 9});
        line.render();
        QCOMPARE(line.vertices(), points({0, 2, 4}, {7, 8, 9}));

        data.setY({1, 2});
        line.render();
        QCOMPARE(line.vertices(), points({0, 2, 4}, {7, 8, 9}));

        data.setX({5, 6});
        line.render();
        QCOMPARE(line.vertices(), points({5, 6}, {1, 2}));
        QCOMPARE(line.pointCount(), 2);
    }

    // view (left, top, width x height) and the item's size: the matrix maps
    // the view's corners onto the item's; the vertices stay as they were.
    void viewAndSizeOnlyChangeTheMatrix_data()
    {
        QTest::addColumn<QRectF>("view");
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("upward y") << QRectF(0, 10, 20, -10) << QSizeF(200, 100);
        QTest::newRow("spectrum") << QRectF(2400000000, 20, 82000000, -140) << QSizeF(300, 140);
        QTest::newRow("adc") << QRectF(0, 2048, 1023, -4096) << QSizeF(330, 200);
        QTest::newRow("downward y") << QRectF(-5, -5, 10, 10) << QSizeF(50, 50);
    }
    void viewAndSizeOnlyChangeTheMatrix()
    {
        QFETCH(QRectF, view);
        QFETCH(QSizeF, size);
        PlotData data;
        data.setX({1, 2});
        data.setY({3, 4});
        ProbedLine line;
        line.setData(&data);
        line.setSize(QSizeF(1, 1));
        QSignalSpy viewChanged(&line, &PlotLine::viewChanged);
        line.setView(view);
        QCOMPARE(viewChanged.size(), 1);
        line.setView(view); // the same again: no signal
        QCOMPARE(viewChanged.size(), 1);
        line.setSize(size);
        QSGTransformNode* node = line.render();
        const QMatrix4x4 m = node->matrix();
        const auto near = [](QPointF a, QPointF b) {
            return std::abs(a.x() - b.x()) < 1e-2 && std::abs(a.y() - b.y()) < 1e-2;
        };
        QVERIFY(near(m.map(view.topLeft()), QPointF(0, 0)));
        QVERIFY(near(m.map(view.bottomRight()), QPointF(size.width(), size.height())));
        QCOMPARE(line.vertices(), points({1, 2}, {3, 4}));

        line.setSize(size * 2);
        line.render();
        QVERIFY(near(line.render()->matrix().map(view.bottomRight()), QPointF(2 * size.width(), 2 * size.height())));
        QCOMPARE(line.vertices(), points({1, 2}, {3, 4}));
    }

    void colourReachesTheMaterial()
    {
        ProbedLine line;
        QCOMPARE(line.color(), QColor(Qt::red));
        QSignalSpy changed(&line, &PlotLine::colorChanged);
        line.setColor(Qt::blue);
        QCOMPARE(changed.size(), 1);
        line.render();
        QCOMPARE(static_cast<QSGFlatColorMaterial*>(line.line()->material())->color(), QColor(Qt::blue));
    }

    // Destroying the PlotData under the line: the next update draws nothing
    // and touches nothing freed (ASan runs of this test would say).
    void vanishedDataLeavesTheLineEmpty()
    {
        auto data = std::make_unique<PlotData>();
        data->setX({1, 2, 3});
        data->setY({1, 2, 3});
        ProbedLine line;
        line.setData(data.get());
        line.render();
        QCOMPARE(line.pointCount(), 3);
        data.reset();
        QVERIFY(!line.data());
        line.render();
        QCOMPARE(line.pointCount(), 0);
        QCOMPARE(line.line()->geometry()->vertexCount(), 0);
    }

    // A y written from another thread asks for a repaint on the item's thread.
    void updatesFromAnotherThreadReachTheItem()
    {
        PlotData data;
        data.setX({0, 1});
        ProbedLine line;
        line.setData(&data);
        int repaints = 0;
        // QQuickItem::update does nothing visible without a window; count the
        // deliveries of the queued signal instead.
        connect(&data, &PlotData::update, &line, [&] {
            QCOMPARE(QThread::currentThread(), line.thread());
            ++repaints;
        });
        std::thread writer([&] { data.setY({5, 6}); });
        writer.join();
        QTRY_COMPARE(repaints, 1);
        line.render();
        QCOMPARE(line.vertices(), points({0, 1}, {5, 6}));
    }

    // In a shown window: a line that starts empty (the samples plot's x
    // without y) is drawn on the first frame after its first y, with no
    // other change to the scene; a later y moves it. Pixels of the line's
    // colour are looked for in grabs of the window (the renderer's own
    // output: the OpenGL one when the test runs on a display).
    void aShownLineIsRedrawnWhenItsDataChanges()
    {
        QQuickWindow window;
        window.resize(200, 100);
        window.setColor(Qt::white);
        PlotLine line(window.contentItem());
        line.setSize(QSizeF(200, 100));
        line.setView(QRectF(0, 10, 3, -10)); // y 10 at the top, 0 at the bottom
        PlotData data;
        data.setX({0, 1, 2, 3});
        line.setData(&data);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (window.rendererInterface()->graphicsApi() == QSGRendererInterface::Software)
            QSKIP("the software renderer draws no geometry nodes; see streamcask_plot_line_test_gl");
        const auto redIn = [&](int top, int bottom) {
            const QImage image = window.grabWindow();
            for (int y = top; y < bottom; ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.red() > 200 && c.green() < 80 && c.blue() < 80) return true;
                }
            return false;
        };
        QVERIFY(!redIn(0, 100));

        QSignalSpy frames(&window, &QQuickWindow::frameSwapped);
        data.setY({2, 2, 2, 2});                                     // a flat line at 80 % of the height
        QVERIFY(QTest::qWaitFor([&] { return !frames.isEmpty(); })); // a frame was scheduled
        QVERIFY(QTest::qWaitFor([&] { return redIn(70, 90); }));
        QVERIFY(!redIn(0, 60));

        data.setY({8, 8, 8, 8}); // at 20 %
        QVERIFY(QTest::qWaitFor([&] { return redIn(10, 30) && !redIn(70, 90); }));
    }

    void registeredAsAQmlType()
    {
        StreamCask::registerQmlTypes();
        StreamCask::registerQmlTypes(); // a second start of the plug-in
        QQmlEngine engine;
        QQmlComponent c(&engine);
        c.setData("import QtQuick 2.15\nimport StreamCask 1.0\n"
                  "PlotLine { color: \"blue\"; view: \"0, 10, 20 x -10\" }\n",
                  QUrl());
        std::unique_ptr<QObject> o(c.create());
        QVERIFY2(o, qPrintable(c.errorString()));
        auto* line = qobject_cast<PlotLine*>(o.get());
        QVERIFY(line);
        QCOMPARE(line->view(), QRectF(0, 10, 20, -10));
        QCOMPARE(line->color(), QColor(Qt::blue));
        QVERIFY(line->clip());
        QVERIFY(line->flags() & QQuickItem::ItemHasContents);
    }
};

QTEST_MAIN(PlotLineTest)
#include "plot_line_test.moc"
