"""Ctrl-C: SIGINT during a long read or a recording waited for cancels it
cleanly, raises KeyboardInterrupt, and leaves the instrument usable."""

import os
import signal

import numpy as np
import pytest

import tessiv
from conftest import start_emulator


@pytest.fixture(scope="module")
def bench(request):
    return start_emulator(request, ["rx_source=counter"])


@pytest.fixture(scope="module")
def inst(bench):
    with bench.open() as i:
        yield i


@pytest.fixture(scope="module")
def big(inst):
    # Most of the disk: a read long enough to be interrupted however fast
    # the machine (the SIGINT comes from the first progress report).
    free = inst.info.disk_free
    return inst.record("big", samples=int(free * 0.4 / 1.5))


def interrupt_once():
    sent = []

    def progress(fraction):
        # (The last report, 1.0, comes once the transfer is over.)
        if not sent and fraction < 1.0:
            sent.append(fraction)
            os.kill(os.getpid(), signal.SIGINT)

    return progress, sent


@pytest.mark.parametrize("volts", [False, True], ids=["raw", "volts"])
def test_sigint_during_read_raises_keyboard_interrupt(inst, big, volts):
    progress, sent = interrupt_once()
    with pytest.raises(KeyboardInterrupt):
        inst.read(big, volts=volts, progress=progress)
    assert sent and sent[0] < 1.0
    # Usable afterwards: the stream ended, the next reads are whole and right.
    assert [f.name for f in inst.files()] == ["big"]
    x = inst.read(big, end=1_000_000, volts=False)
    assert np.all((np.diff(x.astype(np.int32)) & 0xFFF) == 1)
    v = inst.read(big, start=1000, end=3000)
    assert v.shape == (2000,)


def test_sigint_during_write_leaves_a_partial_file(inst):
    progress, sent = interrupt_once()
    with pytest.raises(KeyboardInterrupt):
        inst.write("up", np.zeros(50_000_000, dtype=np.int16), progress=progress)
    assert sent
    assert "up.partial" in [f.name for f in inst.files()]
    inst.rm("up.partial")


def test_sigint_during_record_wait_cancels_the_recording(request):
    # A slow sample clock: the recording lasts 20 s unless cancelled.
    slow = start_emulator(request, ["sample_rate=1e5"])
    with slow.open() as inst:
        progress, sent = interrupt_once()
        with pytest.raises(KeyboardInterrupt):
            inst.record("cut", samples=2_000_000, progress=progress)
        assert sent
        names = [f.name for f in inst.files()]
        assert "cut.partial" in names and "cut" not in names
        # Nothing records any more: a new recording starts and ends.
        f = inst.record("after", samples=10_000)
        assert f.samples >= 10_000


def test_progress_returning_false_cancels(inst, big):
    with pytest.raises(tessiv.Cancelled, match="Cancelled by the progress callback"):
        inst.read(big, volts=False, progress=lambda f: False)
    assert inst.read(big, end=10, volts=False).shape == (10,)
