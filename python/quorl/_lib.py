"""Loading the project's shared libraries and declaring their C calls.

Where the libraries are found, first match wins:

1. ``QUORL_LIB_DIR``: one directory, or several separated by ``:``, holding
   ``libquorl_producer.so*`` and ``libquorl_host_c.so*``.
2. ``_paths.py`` beside this file, written by CMake: in the build tree it
   names the build's library directories, in an installed tree the ``lib``
   directory relative to the package.
3. The ``libdir`` of the installed ``quorl.pc`` (``pkg-config``, so
   ``PKG_CONFIG_PATH`` counts), as for a package installed with pip, which
   has no ``_paths.py``, beside Quorl under a prefix the loader does not
   search.
4. The system's loader (``ldconfig`` paths, ``LD_LIBRARY_PATH``).
"""
from __future__ import annotations

import ctypes
import struct
import glob
import os
import subprocess
from ctypes import (POINTER, Structure, c_char, c_char_p, c_int, c_int32, c_int64, c_size_t,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import List, Optional

from .errors import QuorlError


def _search_dirs() -> List[str]:
    env = os.environ.get("QUORL_LIB_DIR")
    if env:
        return [d for d in env.split(":") if d]
    try:
        from . import _paths  # type: ignore[attr-defined]
    except ImportError:
        return _pkg_config_libdir()
    here = os.path.dirname(os.path.abspath(__file__))
    return [os.path.normpath(os.path.join(here, d)) for d in _paths.LIB_DIRS]


def _pkg_config_libdir() -> List[str]:
    try:
        r = subprocess.run(["pkg-config", "--variable=libdir", "quorl"], capture_output=True,
                           text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return []
    libdir = r.stdout.strip()
    return [libdir] if r.returncode == 0 and libdir else []


def _load(stem: str) -> ctypes.CDLL:
    for d in _search_dirs():
        for path in sorted(glob.glob(os.path.join(d, stem + ".so*")), key=len):
            try:
                return ctypes.CDLL(path)
            except OSError as e:
                raise QuorlError(f"cannot load {path}: {e}") from None
    for name in (stem + ".so.0", stem + ".so"):
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    where = ", ".join(_search_dirs()) or "(no QUORL_LIB_DIR, no _paths.py, no quorl.pc)"
    raise QuorlError(f"cannot find {stem}.so in {where} nor on the loader's path; "
                     "set QUORL_LIB_DIR to the directory that holds it")


class HostPacket(Structure):
    _fields_ = [("t_robot_us", c_uint64), ("t_utc_ns", c_int64), ("timestamp", c_uint32),
                ("size", c_uint32), ("payload_offset", c_uint32), ("fields_offset", c_uint32),
                ("fields_size", c_uint32), ("sender", c_uint8), ("stream", c_uint8),
                ("has_utc", c_uint8), ("has_fields", c_uint8), ("name_id", c_uint32)]


# The same record for struct.iter_unpack, which reads a whole array at once.
HOST_PACKET_FORMAT = "<QqIIIIIBBBBI4x"


class HostLoss(Structure):
    _fields_ = [("id", c_int64), ("lost_since", c_uint64), ("written", c_uint64),
                ("sent", c_uint64), ("lost", c_uint64), ("lost_total", c_uint64),
                ("name_id", c_uint32), ("wire", c_uint8), ("gone", c_uint8),
                ("decimated_since", c_uint64), ("decimated_total", c_uint64)]


class HostCounts(Structure):
    _fields_ = [("received", c_uint64), ("written", c_uint64), ("sent", c_uint64),
                ("lost", c_uint64)]


class HostStream(Structure):
    _fields_ = [("id", c_int64), ("type", c_int64), ("pid", c_int64), ("program", c_char_p),
                ("name", c_char_p), ("encoding", c_char_p), ("layout", c_char_p),
                ("units", c_char_p), ("wire", c_uint8)]


class HostStatus(Structure):
    _fields_ = [("meta_records", c_uint64), ("malformed_meta", c_uint64),
                ("unknown_meta", c_uint64), ("not_meta_on_191", c_uint64), ("catalogs", c_uint64),
                ("meta_seen", c_uint8), ("has_clock", c_uint8), ("no_meta", c_uint8)]


class HostField(Structure):
    _fields_ = [("name", c_char * 65), ("type", c_uint8), ("array", c_uint8), ("count", c_uint32),
                ("offset", c_uint32)]


class HostClientOptions(Structure):
    _fields_ = [("host", c_char_p), ("port", c_uint16), ("reconnect", c_uint8),
                ("streams", c_char_p), ("since", c_char_p), ("recv_buffer", c_int),
                ("recorder", c_void_p), ("compress", c_char_p), ("max_hz", c_char_p),
                ("tls_ca", c_char_p), ("tls_cert", c_char_p), ("tls_key", c_char_p),
                ("token", c_char_p), ("max_kbps", c_uint64)]


HOST_OK = 0
HOST_EWIRE = -2
HOST_ESPACE = -3
HOST_ENOTFOUND = -4
HOST_FIELDS = 1
HOST_LOSSES = 2
REC_END, REC_CONNECTION, REC_DATA = 0, 1, 2
FIELD_TYPES = ["u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "char"]

PUBLISHED, PENDING, REFUSED = 1, 0, -1


def _declare(lib: ctypes.CDLL, name: str, restype, *argtypes) -> None:
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)


_host: Optional[ctypes.CDLL] = None
_producer: Optional[ctypes.CDLL] = None


def host() -> ctypes.CDLL:
    """libquorl_host_c, loaded once with every call declared."""
    global _host
    if _host is not None:
        return _host
    lib = _load("libquorl_host_c")
    h = c_void_p
    _declare(lib, "quorl_host_create", h, c_uint32, c_int, c_char_p, c_size_t)
    _declare(lib, "quorl_host_destroy", None, h)
    _declare(lib, "quorl_host_reset", c_int, h)
    _declare(lib, "quorl_host_feed", c_int, h, c_void_p, c_size_t)
    _declare(lib, "quorl_host_poll", c_int, h, POINTER(HostPacket), c_size_t, c_void_p, c_size_t,
             POINTER(c_size_t))
    _declare(lib, "quorl_host_poll_losses", c_int, h, POINTER(HostLoss), c_size_t,
             POINTER(c_size_t))
    _declare(lib, "quorl_host_pending", c_size_t, h)
    _declare(lib, "quorl_host_name", c_char_p, h, c_uint32)
    _declare(lib, "quorl_host_counts_of", c_int, h, c_uint8, POINTER(HostCounts))
    _declare(lib, "quorl_host_stream_of", c_int, h, c_uint8, POINTER(HostStream))
    _declare(lib, "quorl_host_find_stream", c_int, h, c_char_p, POINTER(c_uint8))
    _declare(lib, "quorl_host_get_status", c_int, h, POINTER(HostStatus))
    _declare(lib, "quorl_host_error", c_char_p, h)
    _declare(lib, "quorl_host_json_line", c_int, POINTER(HostPacket), c_char_p, c_char_p,
             c_size_t, c_uint64, c_char_p, c_size_t, POINTER(c_size_t))
    _declare(lib, "quorl_host_loss_line", c_int, c_uint8, c_char_p, c_size_t, c_uint64, c_uint64,
             c_char_p, c_size_t, POINTER(c_size_t))
    _declare(lib, "quorl_host_parse_layout", c_int, c_char_p, POINTER(HostField), c_size_t,
             POINTER(c_size_t), POINTER(c_uint32), c_char_p, c_size_t)
    r = c_void_p
    _declare(lib, "quorl_host_recording_open", r, c_char_p, c_char_p, c_size_t)
    _declare(lib, "quorl_host_recording_next", c_int, r, h, POINTER(c_int), POINTER(c_uint64))
    _declare(lib, "quorl_host_recording_source", c_char_p, r)
    _declare(lib, "quorl_host_recording_start", c_uint64, r)
    _declare(lib, "quorl_host_recording_error", c_char_p, r)
    _declare(lib, "quorl_host_recording_close", None, r)
    _declare(lib, "quorl_host_recorder_create", r, c_char_p, c_char_p, c_uint64, c_char_p,
             c_size_t)
    _declare(lib, "quorl_host_recorder_begin", c_int, r, c_uint64)
    _declare(lib, "quorl_host_recorder_write", c_int, r, c_void_p, c_size_t)
    _declare(lib, "quorl_host_recorder_error", c_char_p, r)
    _declare(lib, "quorl_host_recorder_close", c_int, r, c_char_p, c_size_t)
    c = c_void_p
    _declare(lib, "quorl_host_client_create", c, h, POINTER(HostClientOptions), c_char_p,
             c_size_t)
    _declare(lib, "quorl_host_client_step", c_int, c, c_int, POINTER(c_size_t))
    _declare(lib, "quorl_host_client_status", c_char_p, c)
    _declare(lib, "quorl_host_client_error", c_char_p, c)
    _declare(lib, "quorl_host_client_connected", c_int, c)
    _declare(lib, "quorl_host_client_connections", c_uint64, c)
    _declare(lib, "quorl_host_client_recv_micros", c_uint64, c)
    _declare(lib, "quorl_host_client_hub", c_int, c)
    _declare(lib, "quorl_host_client_destroy", None, c)
    _host = lib
    return lib


def producer() -> ctypes.CDLL:
    """libquorl_producer, loaded once with every call declared."""
    global _producer
    if _producer is not None:
        return _producer
    lib = _load("libquorl_producer")
    p = c_void_p
    _declare(lib, "quorl_producer_create", p, c_int32, c_uint32, c_char_p, c_size_t)
    _declare(lib, "quorl_producer_destroy", None, p)
    _declare(lib, "quorl_producer_add_stream", c_int, p, c_int32, c_int32, c_int32, c_uint8)
    _declare(lib, "quorl_producer_publish", c_int, p, c_char_p, c_char_p, c_size_t)
    _declare(lib, "quorl_producer_describe", c_int, p, c_int, c_char_p, c_char_p, c_char_p,
             c_char_p, c_char_p, c_size_t)
    _declare(lib, "quorl_producer_write", c_int, p, c_int, c_char_p, c_int32, c_uint32)
    _declare(lib, "quorl_producer_write_now", c_int, p, c_int, c_char_p, c_int32)
    _declare(lib, "quorl_producer_set_wakeups", None, p, c_int)
    _declare(lib, "quorl_producer_service", None, p)
    _declare(lib, "quorl_producer_state", c_int, p)
    _declare(lib, "quorl_now_micros", c_uint32)
    _producer = lib
    return lib

assert ctypes.sizeof(HostPacket) == struct.calcsize(HOST_PACKET_FORMAT) == 48
