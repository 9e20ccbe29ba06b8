#!/usr/bin/env python3
"""Finds the strongest tone of a SigMF recording of real samples, as a
client that knows only the metadata would.

    sigmf_tone.py FILE.sigmf-meta

Follows: core:datatype and core:sample_rate; the tessiv extension's band
mapping (RF = tessiv:band_start_hz + baseband frequency, upright), its unit
(tessiv:unit "sqrt(mW)": the mean square is milliwatts at the connector)
and the annotations that mark the filter's edge (dropped). Prints JSON:
{"rf_hz": ..., "power_dbm": ..., "samples": ..., "dropped": ...}.
"""
import json
import re
import sys

import numpy as np


def main(meta_path):
    with open(meta_path, "rb") as f:
        meta = json.loads(f.read().decode("utf-8"))
    g = meta["global"]
    if g["core:datatype"] != "rf32_le" or g.get("tessiv:unit") != "sqrt(mW)":
        sys.exit("not Volts samples in sqrt(mW)")
    if g.get("tessiv:band_sense") != "upright":
        sys.exit("unknown band sense")
    x = np.fromfile(re.sub(r"\.sigmf-meta$", "", meta_path) + ".sigmf-data", dtype="<f4").astype(np.float64)
    keep = np.ones(len(x), bool)
    for a in meta["annotations"]:
        if a.get("tessiv:filter_edge"):
            keep[a["core:sample_start"]:a["core:sample_start"] + a["core:sample_count"]] = False
    x = x[keep]
    rate = g["core:sample_rate"]
    n = 1 << int(np.floor(np.log2(len(x))))
    spectrum = np.abs(np.fft.rfft(x[:n] * np.hanning(n)))
    peak = int(np.argmax(spectrum[1:])) + 1
    rf = g["tessiv:band_start_hz"] + peak * rate / n
    power = 10 * np.log10(np.mean(x ** 2))
    print(json.dumps({"rf_hz": rf, "power_dbm": power, "samples": int(len(x)), "dropped": int((~keep).sum())}))


if __name__ == "__main__":
    main(sys.argv[1])
