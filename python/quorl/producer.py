"""A Quorl producer: a shared-memory region of packet streams, published to
the daemon over its bus, written without ever blocking."""
from __future__ import annotations

import ctypes
import json
from typing import Any, Dict, List, Optional

from . import _lib
from .errors import QuorlError
from .layout import Layout

MAX_PACKET_SIZE = 102400
MAX_STREAMS = 28
MAX_SLOTS = 256
PUBLISHED, PENDING, REFUSED = _lib.PUBLISHED, _lib.PENDING, _lib.REFUSED


class Producer:
    """One region of ``type`` (3, 4 or 6 reach the host) with ``size`` bytes
    for its streams' data.

    Add streams, then publish, then write::

        with quorl.Producer(3, 1 << 20) as p:
            s = p.add_stream(42, 64 * 1024, name="imu/accel", encoding="struct",
                             layout="u32 seq; f32 ax")
            p.publish()
            p.write_struct(s, 1, 0.5)

    Leaving the ``with`` block (or ``close()``) unmaps the region; a daemon
    that holds it still sends what it has. A producer belongs to one thread
    at a time. Every misuse raises QuorlError with the reason.
    """

    def __init__(self, type: int, size: int) -> None:
        self._lib = _lib.producer()
        err = ctypes.create_string_buffer(256)
        h = self._lib.quorl_producer_create(int(type), int(size), err, len(err))
        if not h:
            raise QuorlError(f"cannot create a producer of type {type}, {size} bytes: "
                             f"{err.value.decode(errors='replace')}")
        self._h: Optional[int] = h
        self._published = False
        self._sizes: List[int] = []
        self._layouts: Dict[int, Layout] = {}
        self._encodings: Dict[int, str] = {}
        self.type = int(type)
        self.last_error = ""
        self._write_now = self._lib.quorl_producer_write_now

    # Life cycle -----------------------------------------------------------

    def close(self) -> None:
        """Unmaps and closes the region; later calls raise. Closing twice is fine."""
        if self._h is not None:
            self._lib.quorl_producer_destroy(self._h)
            self._h = None

    def __enter__(self) -> "Producer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self) -> bool:
        return self._h is None

    def _handle(self) -> int:
        if self._h is None:
            raise QuorlError("the producer is closed")
        return self._h

    # Set-up -----------------------------------------------------------------

    def add_stream(self, id: int, size: int, slots: int = MAX_SLOTS, *, name: Optional[str] = None,
                   encoding: Optional[str] = None, layout: Optional[str] = None,
                   units: Optional[str] = None, kind: int = 0) -> int:
        """Adds a stream with ``size`` bytes of the data area and ``slots``
        packets (1 to 256); ``id``'s low byte is what the host sees. With
        ``name`` (and ``encoding``: text, json, raw, struct; ``layout`` and
        ``units`` for struct) the host shows it by name and decodes it.
        Returns the stream's index for the write calls. Only before publish."""
        h = self._handle()
        if self._published:
            raise QuorlError("add_stream after publish: the daemon takes the streams a region "
                             "holds when it is published")
        if len(self._sizes) >= MAX_STREAMS:
            raise QuorlError(f"a region holds at most {MAX_STREAMS} streams")
        if not 1 <= slots <= MAX_SLOTS:
            raise QuorlError(f"slots must be 1 to {MAX_SLOTS}, not {slots}")
        described = name is not None or encoding is not None or layout is not None
        if described and not name:
            raise QuorlError(f"stream {id}: a described stream needs a name (such as imu/accel)")
        if layout:
            Layout(layout)  # a bad layout is refused before the stream takes room
        s = self._lib.quorl_producer_add_stream(h, int(id), int(size), int(slots),
                                                1 if kind else 0)
        if s < 0:
            raise QuorlError(f"cannot add stream {id} of {size} bytes: not enough room left in "
                             "the region (or a size below what its slots need)")
        self._sizes.append(int(size))
        if described:
            self.describe(s, name, encoding or ("struct" if layout else "text"), layout, units)
        return s

    def describe(self, stream: int, name: str, encoding: str = "text",
                 layout: Optional[str] = None, units: Optional[str] = None) -> None:
        """Describes a stream (see add_stream); may be called again to replace it."""
        h = self._handle()
        self._check_stream(stream)
        err = ctypes.create_string_buffer(256)
        ok = self._lib.quorl_producer_describe(
            h, stream, name.encode(), encoding.encode(),
            layout.encode() if layout else None, units.encode() if units else None,
            err, len(err))
        if not ok:
            raise QuorlError(f"stream {stream}: {err.value.decode(errors='replace')}")
        self._encodings[stream] = encoding
        if encoding == "struct" and layout:
            self._layouts[stream] = Layout(layout)
        else:
            self._layouts.pop(stream, None)

    def publish(self, bus: Optional[str] = None) -> int:
        """Registers the region with the daemon at ``bus`` (None: the default
        socket). Returns PUBLISHED, or PENDING when no daemon is reachable yet
        (``last_error`` says why; the library retries from the writes). A
        daemon's refusal raises QuorlError with its reason."""
        h = self._handle()
        err = ctypes.create_string_buffer(512)
        state = self._lib.quorl_producer_publish(h, bus.encode() if bus else None, err, len(err))
        self.last_error = err.value.decode(errors="replace")
        if state == REFUSED:
            raise QuorlError(f"the daemon refused the region: {self.last_error}")
        self._published = True
        return state

    @property
    def state(self) -> int:
        """PUBLISHED, PENDING or REFUSED as of the last check."""
        return self._lib.quorl_producer_state(self._handle())

    def set_wakeups(self, on: bool) -> None:
        """Whether a write after an idle spell wakes the daemon (default on)."""
        self._lib.quorl_producer_set_wakeups(self._handle(), 1 if on else 0)

    def service(self) -> None:
        """Retries a pending registration; for producers quiet for long."""
        self._lib.quorl_producer_service(self._handle())

    # Writing --------------------------------------------------------------

    def write(self, stream: int, data: bytes, timestamp: Optional[int] = None) -> None:
        """Writes one packet (stamped now, or at ``timestamp``: microseconds
        of CLOCK_MONOTONIC, 32 bits). Raises QuorlError when the stream
        refuses it (no such stream, larger than its data area or than 102400
        bytes), before publish, or after close."""
        h = self._h
        if h is None or not self._published:
            self._handle()
            raise QuorlError("write before publish: publish() the producer first")
        if type(data) is not bytes:
            data = bytes(data)
        if timestamp is None:
            ok = self._write_now(h, stream, data, len(data))
        else:
            ok = self._lib.quorl_producer_write(h, stream, data, len(data), timestamp & 0xFFFFFFFF)
        if not ok:
            self._refused(stream, len(data))

    def write_text(self, stream: int, text: str) -> None:
        """Writes ``text`` as UTF-8, one packet."""
        self.write(stream, text.encode())

    def write_json(self, stream: int, obj: Any) -> None:
        """Writes ``obj`` as one compact JSON object."""
        self.write(stream, json.dumps(obj, separators=(",", ":"), allow_nan=False).encode())

    def write_struct(self, stream: int, *values: Any) -> None:
        """Packs one value per field of the stream's layout and writes it.
        Raises QuorlError for a stream without a struct layout or a value of
        the wrong kind or out of its type's range (naming the field)."""
        self._handle()
        lay = self._layouts.get(stream)
        if lay is None:
            raise QuorlError(f"stream {stream} has no struct layout: describe it with "
                             "encoding='struct' and a layout")
        self.write(stream, lay.pack(values))

    def _check_stream(self, stream: int) -> None:
        if not 0 <= stream < len(self._sizes):
            raise QuorlError(f"no stream {stream}: this producer has streams 0 to "
                             f"{len(self._sizes) - 1}" if self._sizes else
                             f"no stream {stream}: this producer has no streams")

    def _refused(self, stream: int, size: int) -> None:
        self._check_stream(stream)
        if size > MAX_PACKET_SIZE:
            raise QuorlError(f"a packet of {size} bytes is above the largest the daemon sends, "
                             f"{MAX_PACKET_SIZE}")
        raise QuorlError(f"stream {stream} refused a packet of {size} bytes (its data area is "
                         f"{self._sizes[stream]} bytes)")


def now_micros() -> int:
    """Microseconds of CLOCK_MONOTONIC wrapped to 32 bits: the packets' clock."""
    return _lib.producer().quorl_now_micros()
