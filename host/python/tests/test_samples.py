"""Samples in and out: the counter source read back sample by sample, Volts
bit for bit as the command downloads them, write then read for each format,
and SigMF as the command writes it."""

import json
import os

import numpy as np
import pytest

import tessiv
from conftest import start_emulator

SAMPLES = 3_000_000


@pytest.fixture(scope="module")
def bench(request):
    # The counting pattern: sample k = k mod 4096 (as 12-bit two's complement).
    return start_emulator(request, ["rx_source=counter"])


# The device program gives its data channel to the first host of its run:
# the command and this module take turns, each with a program of its own.
@pytest.fixture
def inst(bench):
    with bench.open() as i:
        yield i


@pytest.fixture(scope="module")
def counter(bench):
    with bench.open() as i:
        return i.record("counter", samples=SAMPLES)


def test_counter_source_read_raw_sample_by_sample(inst, counter):
    assert counter.format == "rec12" and counter.samples >= SAMPLES
    x = inst.read(counter, volts=False)
    assert x.dtype == np.int16 and x.shape == (counter.samples,)
    assert x.min() >= -2048 and x.max() <= 2047
    steps = (np.diff(x.astype(np.int32)) & 0xFFF)
    gaps = np.flatnonzero(steps != 1)
    assert gaps.size == 0, f"gap at sample {gaps[0] + 1}: {x[gaps[0] + 1]} after {x[gaps[0]]}"


def test_raw_ranges_are_slices_of_the_whole(inst, counter):
    whole = inst.read(counter, volts=False)
    for start, end in [(0, 2), (1000, 500_000), (1001, 500_001), (2, counter.samples), (counter.samples - 2, None)]:
        part = inst.read(counter, start=start, end=end, volts=False)
        first = start // 2 * 2
        last = (counter.samples if end is None else end) // 2 * 2
        assert np.array_equal(part, whole[first:last]), (start, end)


def test_volts_equal_the_command_download_bit_for_bit(bench, counter):
    with bench.open() as inst:
        volts = inst.read(counter)
        # And a range from an odd start, as the command gives it.
        part = inst.read(counter, start=1001, end=200_001)
    assert volts.dtype == np.float32 and volts.shape == (counter.samples,)
    out = bench.path("v.f32")
    status, _, err = bench.streamcask("download", str(counter.id), out, "--format", "volts")
    assert status == 0, err
    with open(out, "rb") as f:
        assert volts.tobytes() == f.read()
    status, _, err = bench.streamcask("download", str(counter.id), out, "--format", "volts",
                                      "--start", "1001", "--end", "200001", "--force")
    assert status == 0, err
    with open(out, "rb") as f:
        assert part.tobytes() == f.read()


ROUND_TRIPS = [
    ("12", np.arange(-2048, 2048, dtype=np.int16).repeat(3)[:12001], np.int16),
    ("16", np.array([-32768, -1, 0, 1, 32767] * 2001, dtype=np.int16), np.int16),
    ("16", np.linspace(-30000, 30000, 7777).round(), np.int16),  # whole floats are taken
    ("c16", (np.arange(5000) - 2500) + 1j * (2500 - np.arange(5000) * 3), np.complex64),
    ("c16", np.stack([np.arange(4000, dtype=np.int16), -np.arange(4000, dtype=np.int16)], axis=1), np.complex64),
]


@pytest.mark.parametrize("format,data,dtype", ROUND_TRIPS, ids=["12", "16", "16-floats", "c16", "c16-pairs"])
def test_write_then_read(inst, format, data, dtype, request):
    name = "up-" + request.node.callspec.id
    f = inst.write(name, data, format=format)
    assert f.name == name and f.format == format
    back = inst.read(f, volts=False)
    assert back.dtype == dtype
    if format == "c16" and data.ndim == 2:
        expected = data[:, 0].astype(np.float32) + 1j * data[:, 1].astype(np.float32)
    else:
        expected = np.asarray(data).astype(dtype)
    n = len(expected) // 2 * 2 if format == "12" else len(expected)
    assert f.samples >= n
    assert np.array_equal(back[:n], expected[:n])
    inst.rm(f)


def test_write_reads_the_same_as_the_command_download(bench, tmp_path):
    data = np.arange(-1000, 1000, dtype=np.int16)
    with bench.open() as inst:
        f = inst.write("same", data, format="16")
    out = str(tmp_path / "same.raw")
    status, _, err = bench.streamcask("download", str(f.id), out)
    assert status == 0, err
    with open(out, "rb") as fh:
        assert fh.read()[: data.nbytes] == data.tobytes()
    status, _, err = bench.streamcask("rm", str(f.id))
    assert status == 0, err


@pytest.mark.parametrize("volts", [True, False], ids=["sigmf", "sigmf-raw"])
def test_to_sigmf_as_the_command_writes_it(bench, counter, tmp_path, volts):
    ours = tmp_path / "ours"
    with bench.open() as inst:
        data, meta = inst.to_sigmf(counter, str(ours), volts=volts, start=1001, end=300_001)
    assert data == str(ours) + ".sigmf-data" and meta == str(ours) + ".sigmf-meta"
    theirs = tmp_path / "theirs"
    status, _, err = bench.streamcask("download", str(counter.id), str(theirs), "--format",
                                      "sigmf" if volts else "sigmf-raw", "--start", "1001", "--end", "300001")
    assert status == 0, err
    assert open(data, "rb").read() == open(str(theirs) + ".sigmf-data", "rb").read()
    a = json.load(open(meta))
    b = json.load(open(str(theirs) + ".sigmf-meta"))
    # Each names the program that wrote it.
    assert a["global"].pop("core:recorder").startswith("tessiv")
    assert b["global"].pop("core:recorder").startswith("streamcask")
    assert a == b
    assert not os.path.exists(data + ".partial")


def test_read_into_a_given_array(inst, counter):
    whole = inst.read(counter, volts=False)
    out = np.full(counter.samples + 10, 77, dtype=np.int16)
    part = inst.read(counter, start=1000, end=501_000, volts=False, out=out)
    assert part.base is out or np.shares_memory(part, out)
    assert np.array_equal(part, whole[1000:501_000]) and np.all(out[500_000:] == 77)
    volts = np.empty(200_000, dtype=np.float32)
    assert np.array_equal(inst.read(counter, end=200_000, out=volts), inst.read(counter, end=200_000))
    for bad, text in [(np.empty(10, dtype=np.int16), "out holds 10 samples; the range has 1000"),
                      (np.empty(1000, dtype=np.float32), "out must be a int16 array for these samples, not float32"),
                      (np.empty(2000, dtype=np.int16)[::2], "writeable C-contiguous")]:
        with pytest.raises(ValueError, match=text):
            inst.read(counter, end=1000, volts=False, out=bad)
