"""tessiv: the Tessiv30 instrument from Python, with numpy arrays in and out.

    import tessiv
    with tessiv.open("127.0.0.1") as inst:      # starts the device program
        inst.record("capture", seconds=0.01)    # makes the file, records into it, waits
        volts = inst.read("capture")            # numpy float32, calibrated Volts
        hz, dbm = inst.spectrum()               # the live spectrum

Receive and transmit settings are attributes (rx_atten, rx_port, tx_power,
dig_gain, agc). Downloads fill the array's buffer straight from the
instrument's stream; Ctrl-C cancels a transfer cleanly and raises
KeyboardInterrupt. Errors are tessiv.Error and its kinds: NotFound, Busy,
Refused, ConnectionLost, Cancelled; arguments out of range raise ValueError.

The device program archive is looked for in $TESSIV_ZELAPP, beside this
package, then in the build tree the package came from. The instruments
searched are those of $TESSIV_SEARCH (default 127.0.0.1) and USB.
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Callable, Optional, Sequence, Union

import numpy as np

from ._errors import Busy, Cancelled, ConnectionLost, Error, NotFound, Refused
from . import _tessiv

__all__ = [
    "search", "open", "Instrument", "Found", "Info", "File",
    "Error", "NotFound", "Busy", "Refused", "ConnectionLost", "Cancelled",
    "SAMPLE_RATE",
]

SAMPLE_RATE = 200e6
"""The instrument's sample rate in samples per second."""

Progress = Optional[Callable[[float], Optional[bool]]]


@dataclasses.dataclass(frozen=True)
class Found:
    """An instrument that answered the search."""
    address: str               #: IPv4 address, or usb:<serial> for one attached by USB
    model: str
    serial: str                #: six hex digits, as the command prints it
    name: str                  #: the friendly name
    application_running: bool  #: a device program runs (else its launcher waits)


@dataclasses.dataclass(frozen=True)
class Info:
    """What an instrument is and what room its disk has."""
    address: str
    model: str
    serial: str
    name: str
    firmware: str
    system: str
    application: int
    fpga: str
    fpga_date: int
    fpga_time: int
    disk_total: int            #: bytes
    disk_free: int             #: bytes
    block_size: int            #: bytes
    record_seconds_left: float  #: at 200 MS/s


@dataclasses.dataclass(frozen=True)
class File:
    """A file on the instrument's disk."""
    id: int
    name: str
    format: str                #: rec12 (a recording), 12, 16 or c16
    samples: int
    seconds: Optional[float]   #: length at its sample rate
    size: int                  #: bytes it takes on the disk
    sample_rate: int
    frequency: int
    blocks: int
    fragments: int
    port: Optional[str]        #: recordings: the receive port, "monitor" or "txrx"
    atten: Optional[float]     #: recordings: the receive attenuation in dB
    loss: Optional[float] = None  #: the share of samples lost, where the instrument reports it


def _zelapp() -> str:
    env = os.environ.get("TESSIV_ZELAPP")
    if env:
        return env
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Tessiv30_StreamCask.zelapp")
    if os.path.exists(here):
        return here
    try:
        from ._location import ZELAPP  # written by the build
        return ZELAPP
    except ImportError:
        return here


def search(addresses: Optional[Sequence[str]] = None, seconds: float = 1.0) -> list[Found]:
    """The instruments that answer within `seconds`, ordered by address.

    `addresses` are IPv4 addresses or ranges (a.b.c.d/n) to ask instead of
    those of $TESSIV_SEARCH; instruments attached by USB answer as well.
    """
    if isinstance(addresses, str):
        addresses = [addresses]
    return [Found(**d) for d in _tessiv.search(None if addresses is None else list(addresses), float(seconds))]


def _choice(instrument: Union[str, int, Found, None]) -> str:
    if instrument is None:
        return ""
    if isinstance(instrument, Found):
        return instrument.address
    if isinstance(instrument, bool):
        raise TypeError("instrument: an address, usb:<serial> or a serial number")
    if isinstance(instrument, int):
        return f"{instrument:06X}"
    return str(instrument)


def open(instrument: Union[str, int, Found, None] = None, keep: bool = False) -> "Instrument":
    """Connects to an instrument and starts its device program, as the streamcask command does.

    `instrument` is an IPv4 address, "usb:<serial>", a serial number (hex
    text as search() shows it, or an int), a Found, or None for the only
    instrument that answers. The device program ends when the instrument
    is closed (the with block ends), unless `keep` is true or a recording
    or playback started without waiting for it was not stopped.
    """
    return Instrument(_tessiv.Instrument(_choice(instrument), bool(keep), _zelapp()), keep)


def _name(file: Union[str, int, File]) -> str:
    if isinstance(file, File):
        return str(file.id)
    if isinstance(file, bool):
        raise TypeError("file: a name or an id")
    return str(file)


def _index(value, what: str) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, (float, np.floating)):
        if not math.isfinite(value) or value != math.floor(value):
            raise ValueError(f"{what}: not a sample index (a whole number from 0): {value!r}")
        value = int(value)
    value = int(value)
    if value < 0:
        raise ValueError(f"{what}: not a sample index (a whole number from 0): {value!r}")
    return value


_RANGES = {"12": (-2048, 2047), "16": (-32768, 32767), "c16": (-32768, 32767)}


class Instrument:
    """One instrument with its device program running; made by tessiv.open()."""

    def __init__(self, core: _tessiv.Instrument, keep: bool = False):
        self._core = core
        self._keep = keep

    # ---- life ----

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Ends the device program (unless kept) and the connection. Called again, does nothing."""
        self._core.close(self._keep)

    @property
    def closed(self) -> bool:
        return self._core.closed

    def __repr__(self) -> str:
        return "<tessiv.Instrument closed>" if self.closed else f"<tessiv.Instrument {self._address}>"

    @property
    def _address(self) -> str:
        try:
            return self.info.address
        except Error:
            return "?"

    @property
    def info(self) -> Info:
        """Identity, firmware, FPGA, disk total and free, and the record time left."""
        return Info(**self._core.info())

    # ---- radio settings ----

    @property
    def rx_port(self) -> Optional[str]:
        """The receive port: "monitor" (Monitor In) or "txrx" (Tx / Rx); None if not known yet.

        A device program found running (kept by an earlier session) does not
        tell its settings: they are known once set here.
        """
        m = self._core.radio()["monitor_in"]
        return None if m is None else ("monitor" if m else "txrx")

    @rx_port.setter
    def rx_port(self, port: str) -> None:
        if port not in ("monitor", "txrx"):
            raise ValueError(f"rx_port {port!r}: not one of monitor, txrx")
        steps = self._core.radio()["atten_steps"]
        self._core.rx_setup(port == "monitor", 0 if steps is None else steps)

    @property
    def rx_atten(self) -> Optional[float]:
        """The receive attenuation in dB, 0 to 31.5 in steps of 0.5 (with agc on, its latest choice)."""
        s = self._core.radio()["atten_steps"]
        return None if s is None else s * 0.5

    @rx_atten.setter
    def rx_atten(self, db: float) -> None:
        steps = float(db) * 2
        if not (0 <= steps <= 63) or steps != math.floor(steps):
            raise ValueError(f"rx_atten {db}: from 0 to 31.5 dB in steps of 0.5 dB")
        m = self._core.radio()["monitor_in"]
        self._core.rx_setup(True if m is None else m, int(steps))

    @property
    def tx_power(self) -> Optional[float]:
        """The full-scale transmit power in dBm, -60 to 5.

        Every transmit setting gives the Tx / Rx port to the transmitter: the
        receiver listens on Monitor In.
        """
        return self._core.radio()["power"]

    @tx_power.setter
    def tx_power(self, dbm: float) -> None:
        dbm = float(dbm)
        if not (-60 <= dbm <= 5):
            raise ValueError(f"tx_power {dbm}: from -60 to 5 dBm")
        g = self._core.radio()["gain"]
        self._core.tx_setup(dbm, 0.0 if g is None else g)

    @property
    def dig_gain(self) -> Optional[float]:
        """The transmitter's digital gain in dB, -6 to 50."""
        return self._core.radio()["gain"]

    @dig_gain.setter
    def dig_gain(self, db: float) -> None:
        db = float(db)
        if not (-6 <= db <= 50):
            raise ValueError(f"dig_gain {db}: from -6 to 50 dB")
        p = self._core.radio()["power"]
        self._core.tx_setup(-20.0 if p is None else p, db)

    @property
    def agc(self) -> Optional[bool]:
        """Automatic gain: the instrument sets the receive attenuation itself."""
        return self._core.radio()["agc"]

    @agc.setter
    def agc(self, on: bool) -> None:
        self._core.set_agc(bool(on))

    # ---- files ----

    def files(self) -> list[File]:
        """Every file on the instrument, by ascending id."""
        return [File(**d) for d in self._core.files()]

    def file(self, name: Union[str, int, File]) -> File:
        """The file `name` names: an id when it is one, else the one file of that name."""
        return File(**self._core.file(_name(name)))

    def create(self, name: str, seconds: Optional[float] = None, samples: Optional[int] = None) -> File:
        """Makes an empty file to record into, `seconds` long at 200 MS/s or `samples` long."""
        if (seconds is None) == (samples is None):
            raise ValueError("create: give either samples or seconds")
        if seconds is not None:
            seconds = float(seconds)
            if not (seconds > 0) or seconds > 1e6:
                raise ValueError(f"create: seconds {seconds}: more than 0")
            n = round(seconds * SAMPLE_RATE)
        else:
            n = _index(samples, "create: samples")
        if n == 0:
            raise ValueError("create: the file needs at least one sample")
        return self.file(self._core.create(str(name), n))

    def rm(self, name: Union[str, int, File]) -> None:
        """Deletes a file."""
        self._core.rm(_name(name))

    def mv(self, name: Union[str, int, File], new_name: str) -> None:
        """Renames a file."""
        self._core.mv(_name(name), str(new_name))

    # ---- recording and playback ----

    def record(self, name: Union[str, int, File], wait: bool = True, seconds: Optional[float] = None,
               samples: Optional[int] = None, progress: Progress = None) -> File:
        """Records into the file `name` (a recording file made by create()).

        With `seconds` or `samples` the file is made first. With `wait` the
        call returns when the recording has ended (Ctrl-C cancels it and the
        file is renamed NAME.partial); otherwise it returns at once and
        stop() ends the recording early. `progress(fraction)` is called about
        every 50 ms while waiting; returning False cancels.
        """
        if seconds is not None or samples is not None:
            name = self.create(_name(name), seconds=seconds, samples=samples)
        return File(**self._core.record(_name(name), bool(wait), progress))

    def play(self, name: Union[str, int, File], start: Optional[int] = None, end: Optional[int] = None,
             loop: bool = False, wait: bool = False, progress: Progress = None) -> None:
        """Transmits samples [start, end) of a file, or the whole file in a loop until stop()."""
        self._core.play(_name(name), _index(start, "play: start"), _index(end, "play: end"), bool(loop), bool(wait),
                        progress)

    def stop(self) -> None:
        """Ends a recording or playback and waits until the instrument has ended it."""
        self._core.stop()

    # ---- transfers ----

    def read(self, name: Union[str, int, File], start: int = 0, end: Optional[int] = None, volts: bool = True,
             progress: Progress = None, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Samples [start, end) of a file as a numpy array.

        volts=True (recordings only): float32 Volts, the very values of the
        command's Volts download. volts=False: int16 (12-bit files
        sign-extended, 16-bit files as stored) or, for complex files,
        complex64 (I + jQ in ADC counts). 12-bit ranges start and end at even
        indices (rounded down). The download writes into the array's buffer;
        Ctrl-C cancels it and raises KeyboardInterrupt.

        `out`, a C-contiguous array of that dtype with room for the range,
        takes the samples instead of a new array (reading into the same
        array again skips the kernel's clearing of fresh memory); the
        result is then out[:n].
        """
        return self._core.read(_name(name), _index(start, "read: start"), _index(end, "read: end"), bool(volts),
                               progress, out)

    def write(self, name: str, array, format: Optional[str] = None, progress: Progress = None) -> File:
        """Uploads an array as a new file `name` and returns the file.

        format "12": whole numbers -2048...2047 (stored two in three bytes);
        "16": whole numbers -32768...32767; "c16": complex values with whole
        real and imaginary parts in -32768...32767 (or an int16 array of I, Q
        pairs, shape (n, 2)). Default: "c16" for complex arrays, else "16".
        Values out of range raise ValueError and nothing is uploaded.
        """
        a = np.asarray(array)
        if format is None:
            format = "c16" if np.iscomplexobj(a) else "16"
        if format not in _RANGES:
            raise ValueError(f"write: format {format!r}: not one of 12, 16, c16")
        if a.size == 0:
            raise ValueError("write: the array is empty")
        lo, hi = _RANGES[format]
        if format == "c16":
            if np.iscomplexobj(a):
                parts = (a.real, a.imag)
                data = a.astype(np.complex64, copy=False).ravel()
            elif a.ndim >= 1 and a.shape[-1] == 2 and a.dtype.kind in "iu":
                parts = (a,)
                data = None
            else:
                raise ValueError("write: format c16 takes a complex array (or int16 I, Q pairs of shape (n, 2))")
        else:
            if np.iscomplexobj(a):
                raise ValueError(f"write: format {format} takes real values; use c16 for complex ones")
            if a.dtype.kind not in "iuf" and a.dtype != np.bool_:
                raise ValueError(f"write: format {format} takes numbers, not {a.dtype}")
            parts = (a,)
            data = None
        for p in parts:
            if p.dtype.kind == "f":
                if not np.all(np.isfinite(p)) or not np.array_equal(p, np.floor(p)):
                    raise ValueError(f"write: format {format} takes whole numbers")
            mn, mx = p.min(), p.max()
            if mn < lo or mx > hi:
                bad = mn if mn < lo else mx
                raise ValueError(f"write: {bad} is out of range for format {format} ({lo} to {hi})")
        if data is None:
            data = np.ascontiguousarray(a, dtype=np.int16).ravel()
        else:
            data = np.ascontiguousarray(data)
        return self.file(self._core.write(str(name), data, format, progress))

    def to_sigmf(self, name: Union[str, int, File], path: str, volts: bool = True, start: int = 0,
                 end: Optional[int] = None, progress: Progress = None) -> tuple[str, str]:
        """Writes a file as SigMF, PATH.sigmf-data and PATH.sigmf-meta, as the streamcask command does.

        Recordings as Volts (rf32_le) or, with volts=False, their 12-bit
        samples (ri16_le) with the calibration taps in the metadata; other
        files as stored (ri16_le, ci16_le). Returns the two paths.
        """
        return tuple(self._core.to_sigmf(_name(name), os.fspath(path), bool(volts), _index(start, "to_sigmf: start"),
                                         _index(end, "to_sigmf: end"), progress))

    def spectrum(self) -> tuple[np.ndarray, np.ndarray]:
        """The live spectrum of the receiver: (frequencies in Hz, levels in dBm), 128 bins from 2390 MHz."""
        return self._core.spectrum()
