"""Every call's main path against one emulated instrument."""

import numpy as np
import pytest

import tessiv
from conftest import start_emulator


@pytest.fixture(scope="module")
def bench(request):
    return start_emulator(request)


@pytest.fixture
def inst(bench):
    with bench.open() as i:
        yield i


def application_running(bench):
    """Whether the launcher says a device program runs. While the instrument
    restarts (after its program ended) it answers nothing: ask again."""
    import time
    deadline = time.monotonic() + 60
    while True:
        found = tessiv.search([bench.address], 1.0)
        if found or time.monotonic() > deadline:
            break
    assert len(found) == 1
    return found[0].application_running


def test_search_finds_the_instrument(bench):
    application_running(bench)  # answering
    found = tessiv.search([bench.address], seconds=2.0)
    assert [f.address for f in found] == [bench.address]
    f = found[0]
    assert (f.model, f.serial) == ("Tessiv30", "001A2B")
    assert isinstance(f.name, str) and f.name
    # A one-address string is taken too.
    assert [x.serial for x in tessiv.search(bench.address, 2.0)] == ["001A2B"]


def test_open_starts_the_program_and_ends_it_unless_kept(bench, monkeypatch):
    with bench.open() as inst:
        assert not inst.closed
        assert application_running(bench)
    assert inst.closed
    assert not application_running(bench)
    with bench.open(keep=True):
        pass
    assert application_running(bench)
    # Found running: used, and ended this time. By serial number too,
    # among the instruments of TESSIV_SEARCH.
    monkeypatch.setenv("TESSIV_SEARCH", bench.address)
    bench.wait_answering()
    with tessiv.open(0x1A2B) as inst:
        assert inst.info.serial == "001A2B"
    assert not application_running(bench)
    # A recording waited for, or stopped, needs the program no longer; one
    # left running keeps it.
    with bench.open() as inst:
        inst.record("waited", samples=10_000)
        inst.record("stopped", seconds=0.2, wait=False)
        inst.stop()
    assert not application_running(bench)
    with bench.open() as inst:
        inst.record("running", seconds=0.2, wait=False)
    assert application_running(bench)
    with bench.open() as inst:
        for name in ("waited", "stopped", "running"):
            inst.rm(name)
    assert not application_running(bench)


def test_info(inst, bench):
    info = inst.info
    assert info.address == bench.address and info.model == "Tessiv30" and info.serial == "001A2B"
    assert info.application == 22
    assert info.firmware and info.fpga.count(".") == 2
    assert 0 < info.disk_free <= info.disk_total and info.block_size > 0
    assert info.record_seconds_left == pytest.approx(info.disk_free / 1.5 / 200e6)


def test_attributes_read_back_what_was_set(inst):
    # The start-up settings, as the command and the page give them.
    assert (inst.rx_port, inst.rx_atten, inst.tx_power, inst.dig_gain, inst.agc) == ("monitor", 0.0, -20.0, 0.0, False)
    inst.rx_atten = 10.5
    inst.rx_port = "txrx"
    inst.tx_power = -30.5
    inst.dig_gain = 3
    assert (inst.rx_port, inst.rx_atten, inst.tx_power, inst.dig_gain) == ("txrx", 10.5, -30.5, 3.0)
    inst.agc = True
    assert inst.agc is True
    inst.agc = False
    # A recording carries the receive settings in force.
    inst.rx_port = "monitor"
    inst.rx_atten = 6
    f = inst.record("stamped", samples=30000)
    assert (f.port, f.atten) == ("monitor", 6.0)


def test_files_create_mv_rm(inst):
    before = {f.id for f in inst.files()}
    a = inst.create("million", samples=1_000_000)
    b = inst.create("tenth", seconds=0.0001)
    assert a.name == "million" and a.format == "rec12" and a.samples == 0
    assert b.name == "tenth" and b.size >= 20000 * 1.5
    names = {f.id: f.name for f in inst.files()}
    assert names[a.id] == "million" and names[b.id] == "tenth" and set(names) == before | {a.id, b.id}
    inst.mv("million", "renamed")
    assert inst.file(a.id).name == "renamed"
    inst.rm(a)
    inst.rm("tenth")
    assert {f.id for f in inst.files()} == before


def test_record_wait_and_without(inst):
    seen = []
    f = inst.record("wait", samples=2_000_000, progress=seen.append)
    assert f.samples >= 2_000_000 and f.seconds == pytest.approx(f.samples / 200e6)
    assert seen and seen[-1] == 1.0 and all(0 <= p <= 1 for p in seen)
    # Without waiting: the recording goes on; stop() ends it.
    g = inst.record("nowait", seconds=0.5, wait=False)
    assert g.samples >= 100_000_000
    inst.stop()
    assert inst.read(g, end=1000, volts=False).shape == (1000,)


def test_play_range_loop_and_stop(inst):
    wave = (np.sin(np.arange(200_000) / 10) * 20000).round() * (1 + 1j)
    w = inst.write("wave", wave)
    assert w.format == "c16" and w.samples == 200_000
    inst.play(w, wait=True)
    inst.play("wave", start=1000, end=101_000, wait=True)
    inst.play(w, loop=True)
    inst.stop()
    inst.rm(w)


def test_spectrum_shows_the_tone(inst):
    hz, dbm = inst.spectrum()
    assert hz.shape == dbm.shape == (128,)
    assert hz[0] == 2.39e9 and hz[1] - hz[0] == pytest.approx(781250)
    # The emulator's tone stands out above the floor.
    assert dbm.max() > np.median(dbm) + 20


def test_read_and_write_report_progress(inst):
    f = inst.record("prog", samples=1_000_000)
    seen = []
    inst.read(f, volts=True, progress=seen.append)
    assert seen[-1] == 1.0 and seen == sorted(seen)
    seen.clear()
    inst.write("prog-up", np.zeros(1_000_000, dtype=np.int16), progress=seen.append)
    assert seen and seen == sorted(seen) and seen[-1] == 1.0


def test_help_and_stub_describe_the_module():
    import os
    assert "numpy" in tessiv.__doc__
    assert "Volts" in tessiv.Instrument.read.__doc__
    stub = os.path.join(os.path.dirname(tessiv.__file__), "__init__.pyi")
    text = open(stub).read()
    for name in ("def search", "def open", "def read", "def write", "def spectrum", "def to_sigmf", "rx_atten"):
        assert name in text
