"""One emulated instrument per test module: tessiv-emulator on a free random
loopback address with a temporary state directory, ended by its pid."""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

EMULATOR = os.environ.get("TESSIV_EMULATOR", "")
STREAMCASK = os.environ.get("STREAMCASK_CLI", "")
CONTROL_PORT = 59361


def free_address():
    rng = random.Random(os.getpid() ^ time.time_ns())
    for _ in range(100):
        a = f"127.{rng.randint(1, 254)}.{rng.randint(1, 254)}.{rng.randint(1, 254)}"
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((a, CONTROL_PORT))
        except OSError:
            continue
        finally:
            s.close()
        return a
    raise RuntimeError("no free loopback address")


class Emulator:
    """A running tessiv-emulator; `address` is what tessiv.open() takes."""

    def __init__(self, knobs=()):
        self.root = tempfile.mkdtemp(prefix="tessiv-python-")
        self.address = free_address()
        self.log = os.path.join(self.root, "launcher.log")
        args = [EMULATOR, "--state", os.path.join(self.root, "instrument"), "--address", self.address,
                "--serial", "1A2B", "--boot-delay-ms", "300", "ssd_capacity=268435456", *knobs]
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        import tessiv
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            if tessiv.search([self.address], 0.3):
                return
        self.stop()
        raise RuntimeError(f"tessiv-emulator did not come up; see {self.log}")

    def wait_answering(self, limit=60):
        """Waits until the instrument answers the search (it does not while it
        restarts after its device program ended)."""
        import tessiv
        deadline = time.monotonic() + limit
        while not tessiv.search([self.address], 0.5):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the instrument at {self.address} does not answer; see {self.log}")

    def open(self, **kwargs):
        """tessiv.open() of this instrument, once it answers."""
        import tessiv
        self.wait_answering()
        return tessiv.open(self.address, **kwargs)

    def path(self, name):
        return os.path.join(self.root, name)

    def streamcask(self, *args, timeout=300):
        """The streamcask command against this instrument: (status, stdout, stderr)."""
        self.wait_answering()
        env = dict(os.environ, TESSIV_SEARCH=self.address)
        r = subprocess.run([STREAMCASK, *args], env=env, capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not os.environ.get("TESSIV_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def private_runtime_dir():
    """A run-time directory of our own: no other test's USB instrument is found."""
    d = tempfile.mkdtemp(prefix="tessiv-python-run-")
    old = os.environ.get("XDG_RUNTIME_DIR")
    os.environ["XDG_RUNTIME_DIR"] = d
    yield d
    if old is None:
        os.environ.pop("XDG_RUNTIME_DIR", None)
    else:
        os.environ["XDG_RUNTIME_DIR"] = old
    shutil.rmtree(d, ignore_errors=True)


def start_emulator(request, knobs=()):
    e = Emulator(knobs)
    request.addfinalizer(e.stop)
    return e
