"""The errors, in the system's own words: absent instrument, unknown file,
arguments out of range, a full disk, an instrument busy with a recording or
playback, and a connection lost."""

import numpy as np
import pytest

import tessiv
from conftest import free_address, start_emulator


@pytest.fixture(scope="module")
def bench(request):
    # A slow sample clock: a recording of a million samples lasts 10 s, long
    # past the checks made while it runs.
    return start_emulator(request, ["sample_rate=1e5"])


@pytest.fixture(scope="module")
def inst(bench):
    with bench.open() as i:
        yield i


@pytest.fixture(scope="module")
def rec(inst):
    return inst.record("rec", samples=20_000)


@pytest.fixture(scope="module")
def wave(inst):
    return inst.write("wave16", np.arange(1000, dtype=np.int16), format="16")


def test_hierarchy():
    for cls in (tessiv.NotFound, tessiv.Busy, tessiv.Refused, tessiv.ConnectionLost, tessiv.Cancelled):
        assert issubclass(cls, tessiv.Error)
    assert issubclass(tessiv.Error, Exception)


def test_absent_instrument():
    other = free_address()
    with pytest.raises(tessiv.NotFound, match=f"No instrument answers at {other}$"):
        tessiv.open(other)
    with pytest.raises(ValueError, match="1.2.3: not an IPv4 address nor a serial number"):
        tessiv.open("1.2.3")
    assert tessiv.search([other], 0.3) == []


def unknown(inst, call):
    with pytest.raises(tessiv.NotFound) as e:
        call()
    assert str(e.value) == 'No file with the name "nope" on the instrument (files() lists them)'


@pytest.mark.parametrize("call", [
    lambda i: i.read("nope"),
    lambda i: i.file("nope"),
    lambda i: i.rm("nope"),
    lambda i: i.mv("nope", "x"),
    lambda i: i.record("nope"),
    lambda i: i.play("nope"),
    lambda i: i.to_sigmf("nope", "/tmp/never"),
], ids=["read", "file", "rm", "mv", "record", "play", "to_sigmf"])
def test_unknown_file(inst, call):
    unknown(inst, lambda: call(inst))


def out_of_range_cases(rec, wave):
    n = rec.samples
    rng = f"need 0 <= start < end <= {n}"
    return [
        (lambda i: setattr(i, "rx_atten", 40), "rx_atten 40: from 0 to 31.5 dB in steps of 0.5 dB"),
        (lambda i: setattr(i, "rx_atten", 0.25), "rx_atten 0.25: from 0 to 31.5 dB"),
        (lambda i: setattr(i, "rx_port", "side"), "rx_port 'side': not one of monitor, txrx"),
        (lambda i: setattr(i, "tx_power", 9), "tx_power 9.0: from -60 to 5 dBm"),
        (lambda i: setattr(i, "dig_gain", 60), "dig_gain 60.0: from -6 to 50 dB"),
        (lambda i: i.read(rec, start=10, end=5), rng),
        (lambda i: i.read(rec, end=n + 1), rng),
        (lambda i: i.read(rec, start=-1), "read: start: not a sample index"),
        (lambda i: i.read(rec, start=4, end=5), "hold no pair of 12-bit samples"),
        (lambda i: i.play(rec, start=0, end=n + 1), rng),
        (lambda i: i.play(rec, loop=True, end=5), "loop plays the whole file"),
        (lambda i: i.create("x"), "give either samples or seconds"),
        (lambda i: i.create("x", samples=0), "at least one sample"),
        (lambda i: i.write("x", np.array([0, 2048]), format="12"), "2048 is out of range for format 12 \\(-2048 to 2047\\)"),
        (lambda i: i.write("x", np.array([-2049]), format="12"), "-2049 is out of range for format 12"),
        (lambda i: i.write("x", np.array([40000])), "40000 is out of range for format 16"),
        (lambda i: i.write("x", np.array([1.5])), "format 16 takes whole numbers"),
        (lambda i: i.write("x", np.array([np.nan])), "format 16 takes whole numbers"),
        (lambda i: i.write("x", np.array([1e6j])), "1000000.0 is out of range for format c16"),
        (lambda i: i.write("x", np.array([1j]), format="16"), "format 16 takes real values"),
        (lambda i: i.write("x", np.zeros(3), format="24"), "format '24': not one of 12, 16, c16"),
        (lambda i: i.write("x", np.zeros(0, dtype=np.int16)), "the array is empty"),
    ]


def test_out_of_range_arguments_raise_value_error_and_change_nothing(inst, rec, wave):
    files = inst.files()
    for call, text in out_of_range_cases(rec, wave):
        with pytest.raises(ValueError, match=text):
            call(inst)
    assert inst.files() == files


def test_volts_only_for_recordings(inst, wave):
    with pytest.raises(tessiv.Error, match=r'Volts are for recordings; \d+ "wave16" holds format 16'):
        inst.read(wave)
    assert inst.read(wave, volts=False)[:1000].tolist() == list(range(1000))


def test_full_disk(inst):
    free = inst.info.disk_free
    with pytest.raises(tessiv.Refused, match="Not enough space on the instrument's disk: big needs"):
        inst.create("big", samples=free)
    with pytest.raises(tessiv.Refused, match="Not enough space on the instrument's disk: big needs"):
        inst.write("big", np.zeros(free // 2 + 1024, dtype=np.int16))
    assert "big" not in [f.name for f in inst.files()]


def test_busy_recording_and_playing(inst, wave):
    inst.record("long", samples=1_000_000, wait=False)
    try:
        with pytest.raises(tessiv.Busy, match=r"The instrument is recording; stop\(\) ends it before a recording"):
            inst.record("long")
        with pytest.raises(tessiv.Busy, match="The instrument is recording"):
            inst.play(wave)
    finally:
        inst.stop()
    inst.play(wave, loop=True)
    try:
        with pytest.raises(tessiv.Busy, match="The instrument is playing"):
            inst.play(wave)
        # The instrument's own refusal, in its own words.
        with pytest.raises(tessiv.Busy, match="^FILESYSTEM_DELETE : File in use$"):
            inst.rm(wave)
    finally:
        inst.stop()
    inst.rm("long")


def test_connection_lost(request):
    other = start_emulator(request)
    inst = other.open()
    other.stop()
    with pytest.raises(tessiv.ConnectionLost, match="The connection to the instrument was lost"):
        for _ in range(100):
            inst.files()
    inst.close()
    assert inst.closed


def test_closed_instrument(bench):
    inst = bench.open()
    inst.close()
    inst.close()
    with pytest.raises(tessiv.Error, match="The instrument is closed"):
        inst.files()
