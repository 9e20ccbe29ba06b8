# Type hints of tessiv (see help(tessiv) for the whole story).
from typing import Callable, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from ._errors import Busy as Busy, Cancelled as Cancelled, ConnectionLost as ConnectionLost, Error as Error
from ._errors import NotFound as NotFound, Refused as Refused

SAMPLE_RATE: float
Progress = Optional[Callable[[float], Optional[bool]]]

class Found:
    address: str
    model: str
    serial: str
    name: str
    application_running: bool

class Info:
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
    disk_total: int
    disk_free: int
    block_size: int
    record_seconds_left: float

class File:
    id: int
    name: str
    format: str
    samples: int
    seconds: Optional[float]
    size: int
    sample_rate: int
    frequency: int
    blocks: int
    fragments: int
    port: Optional[str]
    atten: Optional[float]
    loss: Optional[float]

FileRef = Union[str, int, File]

def search(addresses: Optional[Sequence[str]] = ..., seconds: float = ...) -> list[Found]: ...
def open(instrument: Union[str, int, Found, None] = ..., keep: bool = ...) -> Instrument: ...

class Instrument:
    def __enter__(self) -> Instrument: ...
    def __exit__(self, *exc: object) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def info(self) -> Info: ...
    rx_port: Optional[str]
    rx_atten: Optional[float]
    tx_power: Optional[float]
    dig_gain: Optional[float]
    agc: Optional[bool]
    def files(self) -> list[File]: ...
    def file(self, name: FileRef) -> File: ...
    def create(self, name: str, seconds: Optional[float] = ..., samples: Optional[int] = ...) -> File: ...
    def rm(self, name: FileRef) -> None: ...
    def mv(self, name: FileRef, new_name: str) -> None: ...
    def record(self, name: FileRef, wait: bool = ..., seconds: Optional[float] = ..., samples: Optional[int] = ...,
               progress: Progress = ...) -> File: ...
    def play(self, name: FileRef, start: Optional[int] = ..., end: Optional[int] = ..., loop: bool = ...,
             wait: bool = ..., progress: Progress = ...) -> None: ...
    def stop(self) -> None: ...
    def read(self, name: FileRef, start: int = ..., end: Optional[int] = ..., volts: bool = ...,
             progress: Progress = ..., out: Optional[np.ndarray] = ...) -> npt.NDArray[Union[np.float32, np.int16, np.complex64]]: ...
    def write(self, name: str, array: npt.ArrayLike, format: Optional[str] = ..., progress: Progress = ...) -> File: ...
    def to_sigmf(self, name: FileRef, path: str, volts: bool = ..., start: int = ..., end: Optional[int] = ...,
                 progress: Progress = ...) -> tuple[str, str]: ...
    def spectrum(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
