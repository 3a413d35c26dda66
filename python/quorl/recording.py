"""A recording of quorl-recv --record (or of connect(record=...)) as a Host."""
from __future__ import annotations

import ctypes
from typing import Any, Iterator, Optional

from . import _lib
from .errors import QuorlError
from .host import Host, _utc_from_micros


class Recording(Host):
    """A recording of quorl-recv --record (or of connect(record=...)); see open()."""

    def __init__(self, path: str, **kw: Any) -> None:
        super().__init__(**kw)
        err = ctypes.create_string_buffer(512)
        self._r = self._dec.lib.quorl_host_recording_open(path.encode(), err, len(err))
        if not self._r:
            self._dec.close()
            raise QuorlError(err.value.decode(errors="replace"))
        lib = self._dec.lib
        self.source = lib.quorl_host_recording_source(self._r).decode(errors="replace")
        self.start = _utc_from_micros(lib.quorl_host_recording_start(self._r))
        self._conn_us = 0
        self._first_robot: Optional[int] = None

    def close(self) -> None:
        if self._r:
            self._dec.lib.quorl_host_recording_close(self._r)
            self._r = None
        super().close()

    def _recv_us(self, t_robot_us: int) -> int:
        # As quorl-recv replays: the connection's start plus the robot time
        # since its first packet.
        if self._first_robot is None:
            self._first_robot = t_robot_us
        return self._conn_us + max(0, t_robot_us - self._first_robot)

    def _run(self) -> Iterator[None]:
        if not self._r:
            raise QuorlError("the recording is closed")
        lib, h = self._dec.lib, self._dec.h
        what = ctypes.c_int()
        micros = ctypes.c_uint64()
        while True:
            if self._end is not None and time.monotonic() >= self._end:
                return
            if lib.quorl_host_recording_next(self._r, h, ctypes.byref(what),
                                             ctypes.byref(micros)) != _lib.HOST_OK:
                raise QuorlError(lib.quorl_host_recording_error(self._r).decode(errors="replace"))
            if what.value == _lib.REC_END:
                return
            if what.value == _lib.REC_CONNECTION:
                self.connections += 1
                self._conn_us = micros.value
                self._first_robot = None
            yield None
