"""Decoding a struct stream in bulk into a numpy structured array, straight
from the arrays the host library polls into: no Python object per packet."""
from __future__ import annotations

import ctypes
import time
from typing import Any, List, Optional, Union

from . import _lib
from .errors import QuorlError
from .layout import cached as _layout


def _packet_dtype(np: Any) -> Any:
    names = [n for n, _ in _lib.HostPacket._fields_]
    formats = ["<u8", "<i8", "<u4", "<u4", "<u4", "<u4", "<u4", "u1", "u1", "u1", "u1", "<u4"]
    offsets = [getattr(_lib.HostPacket, n).offset for n in names]
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": ctypes.sizeof(_lib.HostPacket)})


def to_numpy(host: Any, stream: Union[int, str], count: Optional[int] = None,
             duration: Optional[float] = None) -> Any:
    """See Host.to_numpy."""
    try:
        import numpy as np
    except ImportError:
        raise QuorlError("to_numpy needs numpy (Debian: python3-numpy)") from None
    host._check_open()
    dec = host._dec
    pdt = _packet_dtype(np)
    end = None if duration is None else time.monotonic() + duration
    wire: Optional[int] = None if isinstance(stream, str) else host._wire(stream)
    lay = None
    out_dtype = None
    ldt = None
    parts: List[Any] = []
    have = 0

    def resolve() -> None:
        nonlocal wire, lay, out_dtype, ldt
        if wire is None:
            try:
                wire = host._wire(stream)
            except QuorlError:
                return
        info = host.stream(wire)
        if info is None:
            return
        if info.encoding != "struct" or not info.layout:
            raise QuorlError(f"stream {stream} is not a struct stream (encoding "
                             f"{info.encoding or 'none'}): it has no fields to put in an array")
        lay = _layout(info.layout)
        fd = ldt = lay.dtype()
        out_dtype = np.dtype([("t_robot_us", "<u8")] +
                             [(n, fd.fields[n][0]) for n in fd.names])

    for _ in host._run_until(end):
        while True:
            n = dec.poll()
            dec.poll_losses()  # counts stay readable through host.counts()
            if n == 0:
                if dec.lib.quorl_host_pending(dec.h) == 0:
                    break
                continue
            if lay is None:
                resolve()
                if lay is None:
                    continue
            meta = np.frombuffer(dec.packets_view, dtype=pdt, count=n)
            keep = (meta["stream"] == wire) & (meta["size"] >= lay.size)
            k = int(keep.sum())
            if k == 0:
                continue
            arena = np.frombuffer(dec.arena, dtype=np.uint8)
            offs = meta["payload_offset"][keep]
            step = int(offs[1] - offs[0]) if k > 1 else lay.size
            if step == lay.size and int(offs[-1] - offs[0]) == (k - 1) * step:
                # Back to back in the arena (one stream, equal sizes, no
                # fields between): a view, no gathering.
                view = np.frombuffer(dec.arena, dtype=ldt, count=k, offset=int(offs[0]))
            else:
                # Rows of the layout's size starting at every byte; take the
                # packets' rows.
                rows = np.lib.stride_tricks.as_strided(
                    arena, shape=(arena.size - lay.size + 1, lay.size), strides=(1, 1))
                view = rows[offs.astype(np.intp)].view(ldt).reshape(k)
            part = np.empty(k, dtype=out_dtype)
            part["t_robot_us"] = meta["t_robot_us"][keep]
            for name in view.dtype.names:
                part[name] = view[name]
            parts.append(part)
            have += k
            if count is not None and have >= count:
                return np.concatenate(parts)[:count]
    if out_dtype is None:
        resolve()
    if not parts:
        if out_dtype is None:
            raise QuorlError(f"stream {stream} never appeared in the daemon's catalog")
        return np.empty(0, dtype=out_dtype)
    return np.concatenate(parts)
