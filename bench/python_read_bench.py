#!/usr/bin/env python3
"""tessiv's read into numpy against the streamcask command's download into a file.

    PYTHONPATH=build/python python3 bench/python_read_bench.py [GiB] [ROUNDS]

One emulated instrument (tessiv-emulator from build/bin, a temporary state
directory, a free loopback address), one recording of GiB (default 1) of
raw samples, then ROUNDS (default 3) rounds that take turns: inst.read raw
into a new numpy array, and into one it read into before (out=), each
against `streamcask download` raw into a file; then the same for Volts
against `streamcask download --format volts`. Each side is
timed from its first request to its last byte (the command's own figure, as
it prints it; ours around read()), the device program started beforehand on
both. Prints each pair's rates in samples per second and their ratio,
and the medians; the ratio is the command's time over ours for the same
samples (above 1: inst.read is faster).
"""

import os
import re
import shutil
import statistics
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "host", "python", "tests"))
os.environ.setdefault("TESSIV_EMULATOR", os.path.join(top, "build", "bin", "tessiv-emulator"))
os.environ.setdefault("STREAMCASK_CLI", os.path.join(top, "build", "bin", "streamcask"))

import conftest  # noqa: E402  (the tests' emulator helper)
import tessiv  # noqa: E402

conftest.EMULATOR = os.environ["TESSIV_EMULATOR"]
conftest.STREAMCASK = os.environ["STREAMCASK_CLI"]

UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}


def command_rate(out):
    """Bytes per second from "Downloaded ... : 1.07 GB in 1.2 s (890 MB/s)"."""
    m = re.search(r"\(([0-9.]+) ([kMGT]?)B/s\)", out)
    if not m:
        raise RuntimeError("no rate in: " + out)
    return float(m.group(1)) * UNITS[m.group(2)]


def main():
    gib = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    samples = int(gib * 2**30 / 1.5) // 2 * 2
    capacity = (int(gib * 2**30 * 1.25) // 2**20 + 64) * 2**20
    run = tempfile.mkdtemp(prefix="tessiv-python-bench-run-")
    os.environ["XDG_RUNTIME_DIR"] = run
    bench = conftest.Emulator([f"ssd_capacity={capacity}", "rx_source=counter"])
    try:
        with tessiv.open(bench.address) as inst:
            t = time.monotonic()
            f = inst.record("bench", samples=samples)
            print(f"recorded {f.samples} samples ({f.samples * 1.5 / 2**30:.2f} GiB raw) in {time.monotonic() - t:.1f} s")
        out = bench.path("download.out")

        reused = {}

        def read_ours(volts, reuse=False):
            with tessiv.open(bench.address) as inst:
                out = None
                if reuse:
                    # An array read into before: its pages are mapped.
                    if volts not in reused:
                        reused[volts] = inst.read(f, volts=volts)
                    out = reused[volts]
                t = time.perf_counter()
                a = inst.read(f, volts=volts, out=out)
                return time.perf_counter() - t, a.nbytes

        def download_theirs(volts):
            # The command's download as a user runs it (its program start is
            # outside the figure it prints).
            args = ["download", str(f.id), out] + (["--format", "volts"] if volts else [])
            status, text, err = bench.streamcask(*args)
            if status != 0:
                raise RuntimeError(err)
            # Its time from its byte count and rate (raw: 1.5 bytes a sample
            # in the file, 2 in our int16 array).
            t = os.path.getsize(out) / command_rate(text)
            os.remove(out)
            return t

        download_theirs(False)  # the recording's first read from the emulated SSD, for neither side
        kinds = (("raw", False, False), ("raw out=", False, True), ("volts", True, False), ("volts out=", True, True))
        results = {k[0]: [] for k in kinds}
        for r in range(rounds):
            for kind, volts, reuse in kinds:
                # Taking turns at going first.
                if r % 2 == 0:
                    ours, nbytes = read_ours(volts, reuse)
                    their_time = download_theirs(volts)
                else:
                    their_time = download_theirs(volts)
                    ours, nbytes = read_ours(volts, reuse)
                results[kind].append(their_time / ours)
                print(f"round {r + 1} {kind:10}: inst.read {f.samples / ours / 1e6:6.0f} MS/s ({nbytes / 2**30:.2f} GiB "
                      f"array in {ours:.2f} s)  streamcask download {f.samples / their_time / 1e6:6.0f} MS/s "
                      f"({their_time:.2f} s)  ratio {their_time / ours:.2f}")
        for kind, ratios in results.items():
            print(f"{kind:10}: median ratio {statistics.median(ratios):.2f} (min {min(ratios):.2f}, "
                  f"max {max(ratios):.2f})")
    finally:
        bench.stop()
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
