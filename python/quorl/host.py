"""The host side: packets from a live daemon (connect) or from a recording
(open), decoded in bulk by the project's host library."""
from __future__ import annotations

import builtins
import itertools
import ctypes
import json
import struct
import time
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Union

from . import _lib
from .errors import QuorlError

DAEMON_PORT = 54321  # the daemon's TCP port (quorl-hub's is 54322)
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_PACKETS = 16384             # packets moved per poll
_unpack = struct.Struct(_lib.HOST_PACKET_FORMAT).iter_unpack


def _utc_from_micros(us: int) -> datetime:
    return _EPOCH + timedelta(microseconds=us)


class Packet:
    """One packet: ``stream`` (wire id), ``name`` (None without a catalog
    entry), ``size``, ``payload`` (bytes), ``timestamp`` (the wire's 32-bit
    stamp), ``t_robot_us`` (the robot's 64-bit microsecond clock), ``t_utc``
    (datetime, None before the daemon's first clock record; ``t_utc_ns`` the
    same in nanoseconds), ``t_recv`` (datetime it was received; in a
    recording the connection's start plus the robot time since its first
    packet), ``sender`` and ``fields`` (a dict decoded by the stream's
    description, None for streams without one). ``json_line()`` gives it as
    quorl-recv --jsonl prints it."""

    __slots__ = ("stream", "name", "size", "payload", "timestamp", "t_robot_us", "t_utc_ns",
                 "t_recv_us", "sender", "_fields", "_fields_text")

    def __init__(self, stream: int, name: Optional[str], payload: bytes, timestamp: int,
                 t_robot_us: int, t_utc_ns: Optional[int], t_recv_us: int, sender: int,
                 fields: Optional[bytes]) -> None:
        self.stream = stream
        self.name = name
        self.size = len(payload)
        self.payload = payload
        self.timestamp = timestamp
        self.t_robot_us = t_robot_us
        self.t_utc_ns = t_utc_ns
        self.t_recv_us = t_recv_us
        self.sender = sender
        self._fields = fields
        self._fields_text = fields

    @property
    def t_utc(self) -> Optional[datetime]:
        return None if self.t_utc_ns is None else _utc_from_micros(self.t_utc_ns // 1000)

    @property
    def t_recv(self) -> datetime:
        return _utc_from_micros(self.t_recv_us)

    @property
    def fields(self) -> Optional[Dict[str, Any]]:
        f = self._fields
        if f is None or isinstance(f, dict):
            return f
        self._fields = json.loads(f)
        return self._fields

    def json_line(self) -> str:
        """The packet as one line of quorl-recv --jsonl (without its line
        end), written by the host library that writes quorl-recv's."""
        fields = self._fields_text or b""
        raw = _lib.HostPacket(self.t_robot_us, self.t_utc_ns or 0, self.timestamp, self.size, 0,
                              self.size, len(fields), self.sender, self.stream,
                              self.t_utc_ns is not None, self._fields_text is not None, 0)
        name = (self.name or "").encode()
        data = self.payload + fields
        return _line(lambda out, size, length: _lib.host().quorl_host_json_line(
            ctypes.byref(raw), data, name, len(name), self.t_recv_us, out, size, length),
            len(data) * 2 + len(name) * 6 + 320)

    def __repr__(self) -> str:
        return (f"Packet(stream={self.stream}, name={self.name!r}, size={self.size}, "
                f"t_robot_us={self.t_robot_us})")


def _line(write: Any, guess: int) -> str:
    """Text a host library call writes into a buffer, with its line end cut."""
    length = ctypes.c_size_t()
    for size in (guess, 0):
        size = size or length.value
        out = ctypes.create_string_buffer(size)
        rc = write(out, size, ctypes.byref(length))
        if rc == _lib.HOST_OK:
            return out.raw[:length.value].decode().rstrip("\n")
        if rc != _lib.HOST_ESPACE:
            break
    raise QuorlError(f"the host library could not write a JSON line (code {rc})")


class Loss(NamedTuple):
    """A stream's count of lost packets rose (or, with all_losses, any loss
    record or a stream that went). ``lost``: since that stream's previous
    record; ``lost_total``: over the whole run; ``written``, ``sent``,
    ``connection_lost``: the record's counts since the connection began.
    ``decimated``, ``decimated_total``: through quorl-hub with ``max_hz``, the
    packets it skipped for the cap, since the previous record and over the
    run (0 otherwise)."""
    stream: int
    name: Optional[str]
    id: int
    lost: int
    lost_total: int
    written: int
    sent: int
    connection_lost: int
    gone: bool
    decimated: int = 0
    decimated_total: int = 0

    def json_line(self) -> str:
        """The loss as quorl-recv --jsonl's loss line (without its line end):
        with "decimated" and "decimated_total" last when a cap skipped
        packets since the previous record, as quorl-recv writes them."""
        name = (self.name or "").encode()
        line = _line(lambda out, size, length: _lib.host().quorl_host_loss_line(
            self.stream, name, len(name), self.lost, self.lost_total, out, size, length),
            len(name) * 6 + 128)
        if self.decimated:
            line = (f'{line[:-1]},"decimated":{int(self.decimated)},'
                    f'"decimated_total":{int(self.decimated_total)}}}')
        return line


class Counts(NamedTuple):
    """Per stream over the host's life: packets received, and written, sent
    and lost as the daemon's loss records tell."""
    received: int
    written: int
    sent: int
    lost: int


class StreamInfo(NamedTuple):
    """A stream as the daemon's current catalog describes it."""
    wire: int
    id: int
    type: int
    pid: int
    program: str
    name: str
    encoding: str
    layout: str
    units: str


Event = Union[Packet, Loss]


class _Decoder:
    """A quorl_host handle and the arrays it is polled into."""

    def __init__(self, fields: bool, max_packet: int) -> None:
        self.lib = _lib.host()
        err = ctypes.create_string_buffer(256)
        flags = _lib.HOST_LOSSES | (_lib.HOST_FIELDS if fields else 0)
        self.h = self.lib.quorl_host_create(max_packet, flags, err, len(err))
        if not self.h:
            raise QuorlError(f"cannot create a decoder: {err.value.decode(errors='replace')}")
        self.packets = (_lib.HostPacket * _PACKETS)()
        self.packets_view = memoryview(self.packets).cast("B")
        self.arena = (ctypes.c_char * (1 << 20))()
        self.losses = (_lib.HostLoss * 64)()
        self.count = ctypes.c_size_t()
        self.names: Dict[int, Optional[str]] = {0: None}

    def close(self) -> None:
        if self.h:
            self.lib.quorl_host_destroy(self.h)
            self.h = None

    def error(self) -> str:
        return self.lib.quorl_host_error(self.h).decode(errors="replace")

    def name(self, name_id: int) -> Optional[str]:
        n = self.names.get(name_id)
        if n is None and name_id not in self.names:
            n = self.names[name_id] = self.lib.quorl_host_name(self.h, name_id).decode(
                errors="replace")
        return n

    def feed(self, buf: Any, n: int) -> None:
        if self.lib.quorl_host_feed(self.h, buf, n) != _lib.HOST_OK:
            raise QuorlError(self.error())

    def poll(self) -> int:
        """Moves the next packets into the arrays; returns how many."""
        while True:
            rc = self.lib.quorl_host_poll(self.h, self.packets, _PACKETS, self.arena,
                                          len(self.arena), ctypes.byref(self.count))
            if rc == _lib.HOST_ESPACE:  # one packet larger than the arena: grow it
                self.arena = (ctypes.c_char * (2 * len(self.arena)))()
                continue
            if rc != _lib.HOST_OK:
                raise QuorlError(self.error())
            return self.count.value

    def poll_losses(self) -> List[Any]:
        self.lib.quorl_host_poll_losses(self.h, self.losses, len(self.losses),
                                        ctypes.byref(self.count))
        return list(self.losses[:self.count.value])


class Host:
    """Packets and loss events of one source, in the order the daemon sent
    them. Iterate over it (``for e in host``: Packet or Loss objects), or use
    ``packets()``, ``to_numpy()``. Made by connect() or open(). A host
    belongs to one thread at a time; close it (or use ``with``)."""

    def __init__(self, *, fields: bool = True, all_losses: bool = False,
                 max_packet: int = 0) -> None:
        self._dec = _Decoder(fields, max_packet)
        self._all_losses = all_losses
        self._left: List[Event] = []  # what an events() that stopped early did not hand out
        self._now_us = 0
        self.source = ""
        self.connections = 0

    # Overridden by the sources: yields (kind, value) steps.
    def _run(self) -> Iterator[Any]:
        raise NotImplementedError

    def close(self) -> None:
        self._dec.close()

    def __enter__(self) -> "Host":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __iter__(self) -> Iterator[Event]:
        return self.events()

    def events(self, count: Optional[int] = None,
               duration: Optional[float] = None) -> Iterator[Event]:
        """Packets and losses; stops after ``count`` packets or ``duration``
        seconds (of waiting included) when given, else at the end of a
        recording (a live source goes on)."""
        end = None if duration is None else time.monotonic() + duration
        left = count
        batches = self._batches(end)
        if self._left:
            batches = itertools.chain([self._left], batches)
            self._left = []
        batch: List[Event] = []
        i = 0
        try:
            for batch in batches:
                i = 0
                while i < len(batch):
                    e = batch[i]
                    if left is not None and type(e) is Packet:
                        if left == 0:
                            return
                        left -= 1
                    i += 1
                    yield e
                if left == 0:
                    return
        finally:
            # Stopped at the count, or the caller left the loop: the rest
            # of the batch is the next events()'s start.
            if i < len(batch):
                self._left = batch[i:]

    def packets(self, count: Optional[int] = None,
                duration: Optional[float] = None) -> Iterator[Packet]:
        """As events(), packets only."""
        for e in self.events(count, duration):
            if type(e) is Packet:
                yield e

    def _batches(self, end: Optional[float]) -> Iterator[List[Event]]:
        self._check_open()
        dec = self._dec
        for _ in self._run_until(end):
            while True:
                n = dec.poll()
                losses = dec.poll_losses()
                if n == 0 and not losses:
                    break
                out: List[Event] = self._convert(n) if n else []
                for l in losses:
                    if l.lost_since or l.decimated_since or self._all_losses:
                        out.append(Loss(l.wire, dec.name(l.name_id), l.id, l.lost_since,
                                        l.lost_total, l.written, l.sent, l.lost, bool(l.gone),
                                        l.decimated_since, l.decimated_total))
                if out:
                    yield out

    def _run_until(self, end: Optional[float]) -> Iterator[None]:
        self._end = end
        return self._run()

    def _recv_us(self, t_robot_us: int) -> int:
        return self._now_us

    def _convert(self, n: int) -> List[Event]:
        dec = self._dec
        raw = dec.packets_view[:n * ctypes.sizeof(_lib.HostPacket)]
        arena = bytes(memoryview(dec.arena)[:_used(dec.packets, n)])
        names = dec.names
        name_of = dec.name
        recv_us = self._recv_us
        out: List[Event] = []
        append = out.append
        for (robot, utc, stamp, size, off, foff, fsize, sender, stream, has_utc, has_fields,
             name_id) in _unpack(raw):
            name = names[name_id] if name_id in names else name_of(name_id)
            append(Packet(stream, name, arena[off:off + size], stamp, robot,
                          utc if has_utc else None, recv_us(robot), sender,
                          arena[foff:foff + fsize] if has_fields else None))
        return out

    # Counts and catalog ---------------------------------------------------

    def _check_open(self) -> None:
        if not self._dec.h:
            raise QuorlError("the host is closed")

    def counts(self, stream: Union[int, str]) -> Counts:
        """The stream's counts (by wire id or by name)."""
        self._check_open()
        c = _lib.HostCounts()
        self._dec.lib.quorl_host_counts_of(self._dec.h, self._wire(stream), ctypes.byref(c))
        return Counts(c.received, c.written, c.sent, c.lost)

    def stream(self, stream: Union[int, str]) -> Optional[StreamInfo]:
        """The catalog's entry for a wire id or a name, or None."""
        self._check_open()
        try:
            wire = self._wire(stream)
        except QuorlError:
            return None
        s = _lib.HostStream()
        if self._dec.lib.quorl_host_stream_of(self._dec.h, wire, ctypes.byref(s)) != _lib.HOST_OK:
            return None
        d = lambda b: (b or b"").decode(errors="replace")  # noqa: E731
        return StreamInfo(s.wire, s.id, s.type, s.pid, d(s.program), d(s.name), d(s.encoding),
                          d(s.layout), d(s.units))

    def streams(self) -> Dict[int, StreamInfo]:
        """Every stream of the current catalog, by wire id."""
        out = {}
        for w in range(256):
            info = self.stream(w)
            if info is not None:
                out[w] = info
        return out

    def _wire(self, stream: Union[int, str]) -> int:
        if isinstance(stream, str):
            w = ctypes.c_uint8()
            if self._dec.lib.quorl_host_find_stream(self._dec.h, stream.encode(),
                                                    ctypes.byref(w)) != _lib.HOST_OK:
                raise QuorlError(f"no stream of the daemon is named {stream} (yet)")
            return w.value
        if not 0 <= stream <= 255:
            raise QuorlError(f"a stream's wire id is 0 to 255, not {stream}")
        return stream

    # Bulk -------------------------------------------------------------------

    def to_numpy(self, stream: Union[int, str], count: Optional[int] = None,
                 duration: Optional[float] = None) -> Any:
        """Reads on (as events()) and gives the packets of one struct stream
        as a numpy structured array: a ``t_robot_us`` column, then one per
        field of its layout. Decoded in bulk from the payloads (no Packet
        objects); a payload shorter than the layout is left out. The other
        streams' packets and the losses read meanwhile are not kept (counts()
        still has them). Needs numpy."""
        from . import bulk
        return bulk.to_numpy(self, stream, count, duration)


def _used(packets: Any, n: int) -> int:
    """Bytes of the arena the first n packets use (they fill it in order)."""
    last = packets[n - 1]
    return (last.fields_offset + last.fields_size) if last.has_fields else (
        last.payload_offset + last.size)


def read_token_file(path: str) -> str:
    """The access token in the first line of ``path``, as the tools'
    ``--token-file`` reads it: spaces, tabs and a carriage return around it
    dropped. QuorlError when the line is empty, over 4000 bytes (a request
    line holds it) or not UTF-8; OSError when the file cannot be read."""
    with builtins.open(path, "rb") as f:
        line = f.readline(4002).split(b"\n", 1)[0]
    if len(line) > 4000:
        raise QuorlError(f"{path}: the token is over 4000 bytes")
    token = line.strip(b" \t\r")
    if not token:
        raise QuorlError(f"{path}: the first line holds no token")
    try:
        return token.decode("utf-8")
    except UnicodeDecodeError:
        raise QuorlError(f"{path}: the token is not UTF-8 text") from None


def connect(host: str = "127.0.0.1", port: int = DAEMON_PORT, *, reconnect: bool = False,
            record: Optional[str] = None, timeout: Optional[float] = None, fields: bool = True,
            all_losses: bool = False, max_packet: int = 0, recv_buffer: int = 0,
            streams: Union[None, str, List[Union[str, int]]] = None,
            since: Optional[str] = None, compress: Optional[str] = None,
            max_hz: Optional[Dict[Union[str, int], float]] = None,
            tls_ca: Optional[str] = None, tls_cert: Optional[str] = None,
            tls_key: Optional[str] = None, token: Optional[str] = None,
            max_kbps: int = 0, token_file: Optional[str] = None) -> "Connection":
    """Connects to the daemon, or to quorl-hub, at host:port (IPv4, IPv6 or a
    name), through the host library's daemon client.

    ``reconnect``: when the daemon is not up yet, another host holds its
    slot, or the connection breaks, wait and connect again (0.1 s doubling
    to 2 s), as ``quorl-recv --reconnect``; through quorl-hub a new
    connection resumes after the last packet received, none twice and none
    missed while the hub's backlog holds them. Without it a failed
    connection raises QuorlError. ``streams``: names, globs (``"imu/*"``) or
    ids, a list or a comma-separated text: a hub sends only these; from a
    daemon every stream still crosses the link and they are chosen here.
    ``since``: through quorl-hub, first its backlog from an age (``"30s"``)
    or a robot time in microseconds; a daemon keeps no backlog and raises
    QuorlError. ``compress``: ``"zstd"`` asks quorl-hub to compress the
    stream, unwrapped here (a daemon raises QuorlError). ``max_hz``: through
    quorl-hub, rate caps by stream (a name, glob or id to a rate in Hz,
    ``{"demo/frames": 2}``): the hub sends that stream at most so often by
    robot time, always its newest packet, and counts what it skipped as
    decimated; a daemon raises QuorlError. ``max_kbps``: through quorl-hub,
    a byte budget in kbit/s (0: none): when the streams offer more, the hub
    keeps small, low-rate streams first and drops packets of the others,
    counted as lost; a daemon raises QuorlError.
    ``tls_ca``, ``tls_cert``, ``tls_key``: connect to quorl-hub with TLS
    (on when any is given): ``tls_ca`` the CA file that verifies the hub's
    certificate and the host's name or address (default: the system's
    CAs), ``tls_cert`` and ``tls_key`` a client certificate for a hub that
    asks for one (PEM files). A hub that cannot be verified, or that refuses
    the certificate, raises QuorlError without reconnect. ``token``: the
    hub's access token (``quorl-hub --token-file``), sent before anything
    else; or ``token_file``, a file whose first line holds it, read as the
    tools' ``--token-file`` reads it (blanks around it dropped; an empty
    line, or one over 4000 bytes, raises QuorlError).
    ``record``: store the received bytes in a recording file
    that ``quorl-recv --replay`` and open() read. ``timeout``: raise
    TimeoutError after so many seconds without a byte. ``fields``: decode
    fields (off: a little faster). ``all_losses``: every loss record entry,
    not only those whose count rose. ``max_packet``: the largest packet
    accepted (0: the wire format's largest). ``recv_buffer``: the socket's
    receive buffer in bytes (0: the system's own)."""
    from .connection import Connection
    if token_file is not None:
        if token is not None:
            raise ValueError("give token or token_file, not both")
        token = read_token_file(token_file)
    return Connection(host, port, reconnect=reconnect, record=record, timeout=timeout,
                      fields=fields, all_losses=all_losses, max_packet=max_packet,
                      recv_buffer=recv_buffer, streams=streams, since=since, compress=compress,
                      max_hz=max_hz, tls_ca=tls_ca, tls_cert=tls_cert, tls_key=tls_key,
                      token=token, max_kbps=max_kbps)


def open(path: str, *, fields: bool = True, all_losses: bool = False,
         max_packet: int = 0) -> "Recording":
    """Opens a recording; iterating it gives what the live run received."""
    from .recording import Recording
    return Recording(path, fields=fields, all_losses=all_losses, max_packet=max_packet)
