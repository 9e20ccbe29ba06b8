import QtQuick 2.15
import QtTest 1.2

// Giraffe: the tick algorithm, and the labels and lines the page's plots get.
PageCase {
    id: test
    name: "Giraffe"

    readonly property var giraffeComponent: Qt.createComponent("qrc:/StreamCask/Giraffe.qml")

    function makeGiraffe(props) {
        compare(giraffeComponent.status, Component.Ready, giraffeComponent.errorString())
        var g = createTemporaryObject(giraffeComponent, test, props)
        verify(g)
        return g
    }
    function values(ticks) {
        return ticks.map(function (t) { return t.value })
    }
    function pixels(ticks) {
        return ticks.map(function (t) { return t.pixel })
    }

    function test_ticks_data() {
        return [
            // 300 px for 82 MHz with 20 px labels: 5 labels' room, step 20 MHz.
            { tag: "spectrum x", args: [2400000000, 2482000000, 0, 300, 20],
              values: [2400000000, 2420000000, 2440000000, 2460000000, 2480000000],
              pixels: [0, 73, 146, 220, 293] },
            // Upwards: bottom pixel 200 to top pixel 60, 10 px labels.
            { tag: "spectrum y", args: [-120, 20, 200, 60, 10], values: [-100, -50, 0], pixels: [180, 130, 80] },
            { tag: "adc y", args: [-2048, 2048, 300, 20, 10],
              values: [-2000, -1500, -1000, -500, 0, 500, 1000, 1500, 2000],
              pixels: [297, 263, 228, 194, 160, 126, 92, 57, 23] },
            { tag: "adc x", args: [0, 1023, 40, 340, 20], values: [0, 500, 1000], pixels: [40, 187, 333] },
            { tag: "step of 2", args: [0, 10, 0, 300, 10], values: [0, 2, 4, 6, 8, 10],
              pixels: [0, 60, 120, 180, 240, 300] },
            { tag: "step of 10", args: [3, 61, 0, 100, 5], values: [10, 20, 30, 40, 50, 60],
              pixels: [12, 29, 47, 64, 81, 98] },
            { tag: "below one", args: [0, 0.1, 0, 100, 10], values: [0, 0.05, 0.1], pixels: [0, 50, 100] },
            { tag: "no span", args: [5, 5, 0, 100, 10], values: [], pixels: [] },
            { tag: "no room", args: [0, 10, 0, 0, 10], values: [], pixels: [] }
        ]
    }
    function test_ticks(data) {
        var g = makeGiraffe({})
        var t = g.getTicks.apply(g, data.args)
        compare(values(t).length, data.values.length)
        for (var i = 0; i < t.length; ++i)
            fuzzyCompare(t[i].value, data.values[i], 1e-9 * Math.max(1, Math.abs(data.values[i])))
        compare(pixels(t), data.pixels)
    }

    function test_labels() {
        var g = makeGiraffe({})
        compare(g.labelText(2440000000), "2.44G")
        compare(g.labelText(2400000000), "2.4G")
        compare(g.labelText(100000), "100k")
        compare(g.labelText(-2000), "-2000")
        compare(g.labelText(0.05), "0.05")
        compare(g.labelText(0.1 + 0.2), "0.3")
    }

    // The page's plots: their views, their labels, one red line.
    function test_pagePlots() {
        var spectrum = child("spectrumPlot")
        compare(spectrum.xy, Qt.rect(2400000000, 20, 82000000, -140))
        var adc = child("adcPlot")
        compare(adc.xy, Qt.rect(0, 2048, 1023, -4096))
        var line = child("plotLine", spectrum)
        compare(line.view, spectrum.xy)
        compare(String(line.color), "#ff0000")
        compare(line.width, spectrum.inner.width)
        verify(line.data)
        var yTicks = spectrum.yTicks
        verify(yTicks.length >= 2)
        var labels = child("yLabels", spectrum)
        compare(labels.count, yTicks.length)
        // Upward y: the largest value at the top.
        verify(yTicks[yTicks.length - 1].pixel < yTicks[0].pixel)
        verify(values(child("adcPlot").yTicks).indexOf(0) >= 0)
        // The spectrum's unit, above its inner area: not dBm.
        var unit = child("spectrumUnit", spectrum)
        verify(unit.text.indexOf("V² into 50 Ω") >= 0)
        verify(unit.text.indexOf("P − 13.01") >= 0)
        verify(unit.y + unit.height <= spectrum.inner.y + 1)
    }

    // A second line set in blue, in its own view.
    function test_secondLineSet() {
        var g = makeGiraffe({ width: 300, height: 200, model: streamcask.spectrumModel,
                              model2: streamcask.samplesModel, xy2: "0, 2048, 1023 x -4096" })
        var second = child("plotLine2", g)
        compare(String(second.color), "#0000ff")
        compare(second.view, Qt.rect(0, 2048, 1023, -4096))
        compare(child("plotLine", g).view, Qt.rect(0, 10, 20, -10))
    }
}
