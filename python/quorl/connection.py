"""A live source: the host library's daemon client (quorl_host_client_*),
which connects, checks for a turned-away host, backs off, sends a hub its
requests and resumes after a cut, feeding the decoder this Host polls."""
from __future__ import annotations

import collections
import ctypes
import time
from typing import Any, Deque, Dict, Iterator, List, Optional, Union

from . import _lib
from .errors import QuorlError
from .host import Host

_STEP_MS = 100  # the longest wait of one step: how soon the end of a run is seen
_FIRST_BYTES = 0.5  # connect() waits so long for the peer's hello


def _streams_text(streams: Union[None, str, List[Union[str, int]]]) -> Optional[bytes]:
    if streams is None:
        return None
    if isinstance(streams, str):
        return streams.encode()
    return ",".join(str(s) for s in streams).encode()


def _text(value: Optional[str]) -> Optional[bytes]:
    return value.encode() if value else None


def _max_hz_text(max_hz: Optional[Dict[Union[str, int], float]]) -> Optional[bytes]:
    if not max_hz:
        return None
    return ",".join(f"{stream}={format(float(hz), 'f')}" for stream, hz in max_hz.items()).encode()


class Connection(Host):
    """A live source; see connect()."""

    def __init__(self, host: str, port: int, *, reconnect: bool, record: Optional[str],
                 timeout: Optional[float], recv_buffer: int = 0,
                 streams: Union[None, str, List[Union[str, int]]] = None,
                 since: Optional[str] = None, compress: Optional[str] = None,
                 max_hz: Optional[Dict[Union[str, int], float]] = None,
                 tls_ca: Optional[str] = None, tls_cert: Optional[str] = None,
                 tls_key: Optional[str] = None, token: Optional[str] = None,
                 max_kbps: int = 0, **kw: Any) -> None:
        super().__init__(**kw)
        self.host, self.port = host, port
        self.source = f"{host}:{port}"
        self._reconnect = reconnect
        self._timeout = timeout
        self._client = None
        self._rec = None
        self._now_us = 0
        # What happened, latest last: connected, lost, reconnecting.
        self.status: Deque[str] = collections.deque(maxlen=100)
        lib = self._dec.lib
        err = ctypes.create_string_buffer(512)
        if record is not None:
            self._rec = lib.quorl_host_recorder_create(
                record.encode(), self.source.encode(), time.time_ns() // 1000, err, len(err))
            if not self._rec:
                self._dec.close()
                raise QuorlError(err.value.decode(errors="replace"))
        options = _lib.HostClientOptions(host.encode(), port, 1 if reconnect else 0,
                                         _streams_text(streams),
                                         since.encode() if since else None, recv_buffer,
                                         self._rec, compress.encode() if compress else None,
                                         _max_hz_text(max_hz), _text(tls_ca), _text(tls_cert),
                                         _text(tls_key), _text(token), int(max_kbps))
        self._client = lib.quorl_host_client_create(self._dec.h, ctypes.byref(options), err,
                                                    len(err))
        if not self._client:
            self.close()
            raise QuorlError(err.value.decode(errors="replace"))
        if not reconnect:
            try:
                self._open()
            except BaseException:
                self.close()
                raise

    @property
    def hub(self) -> bool:
        """Whether the latest connection was to quorl-hub (its hello says so)."""
        return bool(self._client) and bool(self._dec.lib.quorl_host_client_hub(self._client))

    def close(self) -> None:
        lib = self._dec.lib
        if self._client:
            lib.quorl_host_client_destroy(self._client)
            self._client = None
        if self._rec:
            err = ctypes.create_string_buffer(512)
            rc = lib.quorl_host_recorder_close(self._rec, err, len(err))
            self._rec = None
            if rc != _lib.HOST_OK:
                super().close()
                raise QuorlError(err.value.decode(errors="replace"))
        super().close()

    def _step(self, wait_ms: int) -> int:
        """One step of the client; the bytes it fed. QuorlError when the run
        cannot go on (refused or lost without reconnect, a daemon asked for
        since, the wire format broken, the recording failed)."""
        lib, c = self._dec.lib, self._client
        fed = ctypes.c_size_t()
        rc = lib.quorl_host_client_step(c, wait_ms, ctypes.byref(fed))
        told = lib.quorl_host_client_status(c).decode(errors="replace")
        self.status.extend(line for line in told.split("\n") if line)
        self.connections = lib.quorl_host_client_connections(c)
        if rc != _lib.HOST_OK:
            raise QuorlError(lib.quorl_host_client_error(c).decode(errors="replace"))
        if fed.value:
            self._now_us = lib.quorl_host_client_recv_micros(c)
        return fed.value

    def _open(self) -> None:
        """Steps until connected and its first bytes came (the hello, which
        tells a hub from a daemon), or half a second passed without any:
        without reconnect a refusal, or since asked of a daemon, raises
        here. What came waits in the decoder for the first poll."""
        lib = self._dec.lib
        while not lib.quorl_host_client_connected(self._client):
            self._step(_STEP_MS)
        until = time.monotonic() + _FIRST_BYTES
        while not self._now_us and time.monotonic() < until:
            self._step(_STEP_MS)

    _end: Optional[float] = None

    def _run(self) -> Iterator[None]:
        if not self._client:
            raise QuorlError("the host is closed")
        idle_since = time.monotonic()
        connections = self.connections
        while True:
            now = time.monotonic()
            if self._end is not None and now >= self._end:
                return
            wait = _STEP_MS
            if self._end is not None:
                wait = max(1, min(wait, int((self._end - now) * 1000) + 1))
            fed = self._step(wait)
            if self.connections != connections:  # (re)connected: its silence counts anew
                connections = self.connections
                idle_since = time.monotonic()
            if fed:
                idle_since = time.monotonic()
                yield None
            elif (self._timeout is not None
                  and time.monotonic() - idle_since > self._timeout):
                raise TimeoutError(f"no bytes from {self.source} for {self._timeout} s")
