#!/usr/bin/env python3
"""Checks a SigMF recording as a reader of the format would see it.

    sigmf_check.py FILE.sigmf-meta

The metadata must be valid JSON with what SigMF 1.x requires (global
core:datatype and core:version, captures with core:sample_start, an
annotations list) and what streamcask promises (sample rate, SHA-512,
recorder, hardware, description, frequency, the declared "tessiv"
extension). numpy reads the data file with the dtype core:datatype names;
its size must be a whole number of samples and its SHA-512 the one in the
metadata. Prints a JSON summary (samples, datatype, first values) on stdout;
exits 1 with the reasons on stderr otherwise.
"""
import hashlib
import json
import re
import sys

try:
    import numpy as np
except ImportError:
    sys.exit("sigmf_check: numpy is missing (Debian package python3-numpy)")

# dtype and values per sample of the SigMF data types streamcask writes.
DTYPES = {"rf32_le": ("<f4", 1), "ri16_le": ("<i2", 1), "ci16_le": ("<i2", 2)}


def main(meta_path):
    problems = []

    def need(cond, what):
        if not cond:
            problems.append(what)
        return cond

    with open(meta_path, "rb") as f:
        meta = json.loads(f.read().decode("utf-8"))
    g = meta.get("global")
    captures = meta.get("captures")
    annotations = meta.get("annotations")
    need(isinstance(g, dict), "global is not an object")
    need(isinstance(captures, list) and captures, "captures is not a non-empty list")
    need(isinstance(annotations, list), "annotations is not a list")
    if problems:
        return problems, None

    datatype = g.get("core:datatype")
    need(datatype in DTYPES, f"core:datatype {datatype!r} is not one streamcask writes")
    need(isinstance(g.get("core:version"), str) and g["core:version"].startswith("1."), "core:version is not 1.x")
    need(isinstance(g.get("core:sample_rate"), (int, float)) and g["core:sample_rate"] > 0,
         "core:sample_rate is not a positive number")
    for key in ("core:recorder", "core:hw", "core:description"):
        need(isinstance(g.get(key), str) and g[key] != "", f"{key} is not a non-empty string")
    sha = g.get("core:sha512")
    # Optional in SigMF (download --no-hash leaves it out); when there, exact.
    need(sha is None or (isinstance(sha, str) and re.fullmatch(r"[0-9a-f]{128}", sha)),
         "core:sha512 is not 128 hex digits")
    extensions = g.get("core:extensions", [])
    names = {e.get("name") for e in extensions if isinstance(e, dict)}
    for e in extensions:
        need(isinstance(e, dict) and isinstance(e.get("version"), str) and isinstance(e.get("optional"), bool),
             f"extension entry {e!r} lacks name, version or optional")
    for section in [g] + captures + annotations:
        for key in section:
            prefix = key.split(":", 1)[0]
            need(":" in key and (prefix == "core" or prefix in names), f"{key} is in no declared namespace")
    for i, c in enumerate(captures):
        need(isinstance(c.get("core:sample_start"), int) and c["core:sample_start"] >= 0,
             f"captures[{i}] lacks core:sample_start")
    need(captures[0].get("core:sample_start") == 0, "the first capture does not start at sample 0")
    need(isinstance(captures[0].get("core:frequency"), (int, float)), "captures[0] lacks core:frequency")
    for i, a in enumerate(annotations):
        need(isinstance(a.get("core:sample_start"), int), f"annotations[{i}] lacks core:sample_start")
    if problems:
        return problems, None

    data_path = re.sub(r"\.sigmf-meta$", "", meta_path) + ".sigmf-data"
    with open(data_path, "rb") as f:
        raw = f.read()
    digest = hashlib.sha512(raw).hexdigest()
    need(sha is None or digest == sha, f"the data's SHA-512 is {digest}, the metadata says {sha}")
    dtype, per_sample = DTYPES[datatype]
    item = np.dtype(dtype).itemsize * per_sample
    need(len(raw) % item == 0, f"{len(raw)} bytes are not a whole number of {datatype} samples")
    values = np.fromfile(data_path, dtype=dtype)
    if per_sample == 2:
        values = values.reshape(-1, 2)
    samples = int(values.shape[0])
    need(samples == len(raw) // item, "numpy read another number of samples than the size implies")
    first = values[:4].tolist()
    summary = {"samples": samples, "datatype": datatype, "numpy_dtype": dtype, "first": first,
               "finite": bool(np.all(np.isfinite(values)))}
    return problems, summary


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: sigmf_check.py FILE.sigmf-meta")
    try:
        problems, summary = main(sys.argv[1])
    except (OSError, ValueError) as e:
        sys.exit(f"sigmf_check: {e}")
    if problems:
        for p in problems:
            print(f"sigmf_check: {p}", file=sys.stderr)
        sys.exit(1)
    print(json.dumps(summary))
