"""Struct layouts ("u32 seq; f32 a[3]; char tag[8]"): packing values into a
payload and a numpy dtype for viewing payloads, both from the fields the host
library parses (the Python side never re-reads the layout text itself)."""
from __future__ import annotations

import ctypes
import math
import struct
from dataclasses import dataclass
from typing import Any, List, Sequence, Tuple

from . import _lib
from .errors import QuorlError

_CODES = {"u8": "B", "u16": "H", "u32": "I", "u64": "Q", "i8": "b", "i16": "h", "i32": "i",
          "i64": "q", "f32": "f", "f64": "d"}
_RANGES = {t: (0, 2 ** (8 * n) - 1) for t, n in (("u8", 1), ("u16", 2), ("u32", 4), ("u64", 8))}
_RANGES.update({t: (-2 ** (8 * n - 1), 2 ** (8 * n - 1) - 1)
                for t, n in (("i8", 1), ("i16", 2), ("i32", 4), ("i64", 8))})
_F32_MAX = 3.4028234663852886e38


@dataclass(frozen=True)
class Field:
    """One field: its name, type ("u8" ... "f64", "char"), element count,
    whether it was written NAME[N], and its byte offset."""
    name: str
    type: str
    count: int
    array: bool
    offset: int


class Layout:
    """A parsed layout: ``fields``, ``size`` in bytes, ``pack`` and ``dtype``."""

    def __init__(self, text: str) -> None:
        lib = _lib.host()
        cap = 64
        while True:
            fields = (_lib.HostField * cap)()
            count = ctypes.c_size_t()
            size = ctypes.c_uint32()
            err = ctypes.create_string_buffer(256)
            rc = lib.quorl_host_parse_layout(text.encode(), fields, cap, ctypes.byref(count),
                                             ctypes.byref(size), err, len(err))
            if rc == _lib.HOST_ESPACE:
                cap = count.value
                continue
            if rc != _lib.HOST_OK:
                raise QuorlError(f"layout: {err.value.decode(errors='replace')}")
            break
        self.text = text
        self.size: int = size.value
        self.fields: List[Field] = [
            Field(f.name.decode(), _lib.FIELD_TYPES[f.type], f.count, bool(f.array), f.offset)
            for f in fields[:count.value]]
        code = "<"
        for f in self.fields:
            code += f"{f.count}s" if f.type == "char" else f"{f.count}{_CODES[f.type]}"
        self._struct = struct.Struct(code)

    def pack(self, values: Sequence[Any]) -> bytes:
        """The payload for one value per field (a sequence for an array, str or
        bytes for char). Raises QuorlError naming the field for a value of the
        wrong kind or outside its type's range."""
        if len(values) != len(self.fields):
            raise QuorlError(f"the layout has {len(self.fields)} fields "
                             f"({', '.join(f.name for f in self.fields)}), {len(values)} values given")
        flat: List[Any] = []
        for f, v in zip(self.fields, values):
            if f.type == "char":
                b = v.encode() if isinstance(v, str) else v
                if not isinstance(b, (bytes, bytearray)) or len(b) > f.count:
                    raise QuorlError(f"field {f.name}: char[{f.count}] takes str or bytes of at "
                                     f"most {f.count} bytes, not {v!r}")
                flat.append(bytes(b))
                continue
            items = list(v) if f.array else [v]
            if len(items) != f.count:
                raise QuorlError(f"field {f.name}: {f.count} elements expected, {len(items)} given")
            for x in items:
                flat.append(_check(f, x))
        return self._struct.pack(*flat)

    def dtype(self) -> Any:
        """A numpy structured dtype of the layout (packed, little-endian)."""
        import numpy as np
        names, formats, offsets = [], [], []
        for f in self.fields:
            base = "S" if f.type == "char" else "<" + _NUMPY[f.type]
            names.append(f.name)
            if f.type == "char":
                formats.append(f"S{f.count}")
            elif f.array:
                formats.append((base, (f.count,)))
            else:
                formats.append(base)
            offsets.append(f.offset)
        return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                         "itemsize": self.size})


_NUMPY = {"u8": "u1", "u16": "u2", "u32": "u4", "u64": "u8", "i8": "i1", "i16": "i2",
          "i32": "i4", "i64": "i8", "f32": "f4", "f64": "f8"}


def _check(f: Field, x: Any) -> Any:
    if f.type in _RANGES:
        if isinstance(x, bool) or not isinstance(x, int):
            if isinstance(x, float) and x.is_integer():
                x = int(x)
            else:
                raise QuorlError(f"field {f.name}: {f.type} takes a whole number, not {x!r}")
        lo, hi = _RANGES[f.type]
        if not lo <= x <= hi:
            raise QuorlError(f"field {f.name}: {x} is outside {f.type}'s range {lo} to {hi}")
        return x
    if isinstance(x, bool) or not isinstance(x, (int, float)):
        raise QuorlError(f"field {f.name}: {f.type} takes a number, not {x!r}")
    if f.type == "f32" and math.isfinite(x) and abs(x) > _F32_MAX:
        raise QuorlError(f"field {f.name}: {x} is outside f32's range")
    return float(x)


def parse(text: str) -> Layout:
    """Parses a layout; QuorlError with the position for a bad one."""
    return Layout(text)


_cache: dict = {}


def cached(text: str) -> Layout:
    """A parsed layout, parsed once per distinct text."""
    lay = _cache.get(text)
    if lay is None:
        lay = _cache[text] = Layout(text)
    return lay


__all__: Tuple[str, ...] = ("Field", "Layout", "parse")
