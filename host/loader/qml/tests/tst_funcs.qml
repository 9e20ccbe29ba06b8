import QtQuick 2.15
import QtTest 1.2
import ZELQML 1.0

TestCase {
    name: "ZELFuncs"

    function test_toSI_data() {
        return [
            { tag: "mega, defaults", x: 1234567, p: undefined, sep: undefined, expected: "1.235M" },
            { tag: "micro, 3 digits, space", x: 0.000123, p: 3, sep: " ", expected: "123 µ" },
            { tag: "zero", x: 0, p: undefined, sep: undefined, expected: "0.000" },
            { tag: "zero with separator", x: 0, p: 2, sep: " ", expected: "0.0 " },
            { tag: "no prefix is a space", x: 12.5, p: undefined, sep: undefined, expected: "12.50 " },
            { tag: "kilo", x: 123456, p: undefined, sep: "", expected: "123.5k" },
            { tag: "digits before the point always shown", x: 123456, p: 1, sep: "", expected: "123k" },
            { tag: "milli", x: 0.0015, p: 2, sep: "", expected: "1.5m" },
            { tag: "exact power of a thousand", x: 1e-3, p: 4, sep: "", expected: "1.000m" },
            { tag: "largest prefix", x: 2e24, p: 2, sep: "", expected: "2.0Y" },
            { tag: "beyond the largest prefix stays at Y", x: 3e27, p: 2, sep: "", expected: "3000Y" },
            { tag: "smallest prefix", x: 5e-24, p: 1, sep: "", expected: "5y" },
            { tag: "negative takes the prefix of its size", x: -2500, p: 2, sep: " ", expected: "-2.5 k" },
            { tag: "infinity is left as it is", x: Infinity, p: 4, sep: "", expected: "Infinity" },
        ]
    }

    function test_toSI(data) {
        compare(data.x.toSI(data.p, data.sep), data.expected)
        compare(ZELFuncs.toSI(data.x, data.p, data.sep), data.expected)
    }

    // The digits before the point would ask toPrecision for more than it
    // can give.
    function test_hugeNumberDoesNotThrow() {
        verify(/^9\.9+\d*e\+275Y$|^1\.0+\d*e\+276Y$/.test((1e300).toSI()), (1e300).toSI())
    }
}
