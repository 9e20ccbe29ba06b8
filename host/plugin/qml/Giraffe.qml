import QtQuick 2.15
import StreamCask 1.0
import ZELQML 1.0

// A plot frame: the lines of `model` (red) and `model2` (blue) drawn in the
// inner area, the item less `margin` of its width and height on each side,
// with the data rectangle `xy` (`xy2` for the second set) written as
// "left, top, width x height" (a negative height for an upward y axis);
// grid lines and labels at the ticks of getTicks.
Item {
    id: giraffe

    property real margin: 0.1
    property var model
    property rect xy: "0, 10, 20 x -10"
    property var model2
    property rect xy2: xy

    readonly property int fontSize: Style.smallFontSize
    readonly property rect inner: Qt.rect(margin * width, margin * height, (1 - 2 * margin) * width,
                                          (1 - 2 * margin) * height)
    // Ticks as [{ value, pixel }]: x along the inner area's bottom, y up its
    // left side (pixels in this item's coordinates).
    readonly property var xTicks: axisTicks(xy.x, xy.x + xy.width, inner.x, inner.x + inner.width, 2 * fontSize)
    readonly property var yTicks: axisTicks(xy.y + xy.height, xy.y, inner.y + inner.height, inner.y, fontSize)

    // Tick values and pixels for the values min...max drawn from pixel
    // `start` to pixel `end`, about three label sizes apart: the step is 2, 5
    // or 10 times a power of ten, and a tick sits at every multiple of it.
    function getTicks(min, max, start, end, labelSize) {
        var r = max - min
        var p = end - start
        var n = Math.abs(p / (3 * labelSize))
        if (!(r > 0) || !(n > 0) || !isFinite(r / n))
            return []
        var m = Math.pow(10, Math.floor(Math.log10(r / n)))
        var step = (r / n) / m
        step = step < 2 ? 2 : step < 5 ? 5 : 10
        // Whole steps, except below 1 where rounding would give none.
        step = Math.round(step * m) || step * m
        var ticks = []
        for (var k = Math.ceil(min / step); k * step <= max; ++k)
            ticks.push({ value: k * step, pixel: Math.round(start + (k * step - min) * p / r) })
        return ticks
    }
    // The same for an axis whose values may run either way.
    function axisTicks(v0, v1, p0, p1, labelSize) {
        return v0 <= v1 ? getTicks(v0, v1, p0, p1, labelSize) : getTicks(v1, v0, p1, p0, labelSize)
    }
    // A tick label: SI prefixes for large values, else the plain number.
    function labelText(v) {
        if (Math.abs(v) >= 10000)
            return v.toSI(6).replace(/\.?0+(?=[^0-9.]*$)/, "")
        return String(Number(v.toPrecision(12)))
    }

    onXyChanged: grid.requestPaint()
    onInnerChanged: grid.requestPaint()

    Item {
        id: area
        objectName: "plotArea"
        x: giraffe.inner.x
        y: giraffe.inner.y
        width: giraffe.inner.width
        height: giraffe.inner.height

        Repeater {
            objectName: "lines"
            model: giraffe.model
            PlotLine {
                objectName: "plotLine"
                anchors.fill: parent
                data: modelData
                view: giraffe.xy
                color: "red"
            }
        }
        Repeater {
            objectName: "lines2"
            model: giraffe.model2
            PlotLine {
                objectName: "plotLine2"
                anchors.fill: parent
                data: modelData
                view: giraffe.xy2
                color: "blue"
            }
        }
    }

    Canvas {
        id: grid
        objectName: "grid"
        anchors.fill: parent
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            var r = giraffe.inner
            ctx.lineWidth = 1
            ctx.strokeStyle = Qt.rgba(0.5, 0.5, 0.5, 0.3)
            ctx.beginPath()
            giraffe.xTicks.forEach(function (t) {
                ctx.moveTo(t.pixel + 0.5, r.y)
                ctx.lineTo(t.pixel + 0.5, r.y + r.height)
            })
            giraffe.yTicks.forEach(function (t) {
                ctx.moveTo(r.x, t.pixel + 0.5)
                ctx.lineTo(r.x + r.width, t.pixel + 0.5)
            })
            ctx.stroke()
            ctx.lineWidth = 2
            ctx.strokeStyle = "black"
            ctx.strokeRect(r.x, r.y, r.width, r.height)
        }
    }

    Repeater {
        objectName: "yLabels"
        model: giraffe.yTicks
        Text {
            x: 0
            width: giraffe.inner.x - giraffe.fontSize / 2
            y: modelData.pixel - height / 2
            horizontalAlignment: Text.AlignRight
            font.family: Style.fontFamily
            font.pixelSize: giraffe.fontSize
            color: Style.dark
            text: giraffe.labelText(modelData.value)
        }
    }
    Repeater {
        objectName: "xLabels"
        model: giraffe.xTicks
        Text {
            x: modelData.pixel - width / 2
            y: giraffe.inner.y + giraffe.inner.height + giraffe.fontSize / 3
            font.family: Style.fontFamily
            font.pixelSize: giraffe.fontSize
            color: Style.dark
            text: giraffe.labelText(modelData.value)
        }
    }
}
