.pragma library

// Numbers with SI prefixes: (1234567).toSI() is "1.235M",
// (0.000123).toSI(3, " ") is "123 µ".

var prefixes = "yzafpnµm kMGTPEZY"

// x to p significant digits (default 4), then sep (default ""), then the
// prefix of x's power of a thousand, from y (10^-24) to Y (10^24); a space
// for none. The digits before the point are always shown, so p grows when
// they need it.
function toSI(x, p, sep) {
    if (p === undefined)
        p = 4
    if (sep === undefined)
        sep = ""
    if (x === 0)
        return x.toPrecision(p) + sep
    if (!isFinite(x))
        return String(x) + sep
    // Negative numbers take the prefix of their magnitude.
    var l = Math.log10(Math.abs(x))
    var e = Math.max(-8, Math.min(8, Math.floor(l / 3)))
    p = Math.min(100, Math.max(p, l - 3 * e + 1))
    return (x * Math.pow(10, -3 * e)).toPrecision(p) + sep + prefixes.charAt(e + 8)
}

Number.prototype.toSI = function (p, sep) {
    return toSI(this.valueOf(), p, sep)
}
