"""Quorl from Python: a producer module and a host module, in pure Python
over the project's shared libraries (ctypes; no compiler needed).

Producer::

    import quorl
    with quorl.Producer(3, 1 << 20) as p:
        s = p.add_stream(42, 64 * 1024, name="demo/py", encoding="json")
        p.publish()
        p.write_json(s, {"x": 1})

Host::

    with quorl.connect("127.0.0.1", 54321) as host:
        for packet in host.packets(count=10):
            print(packet.name, packet.t_utc, packet.fields)

``quorl.open(path)`` reads a recording of ``quorl-recv --record``;
``host.to_numpy(stream)`` gives a struct stream as a numpy structured array;
``python3 -m quorl tail|stats`` checks a set-up from the command line.
"""
from .errors import QuorlError
from .connection import Connection
from .host import Counts, Host, Loss, Packet, StreamInfo, connect, open
from .recording import Recording
from .layout import Field, Layout
from .producer import PENDING, PUBLISHED, REFUSED, Producer, now_micros

__version__ = "0.1.0"


def to_numpy(source: Host, stream, count=None, duration=None):
    """``source.to_numpy(stream, count, duration)``: see Host.to_numpy."""
    return source.to_numpy(stream, count, duration)


__all__ = ["QuorlError", "Producer", "connect", "open", "to_numpy", "Host", "Connection",
           "Recording", "Packet", "Loss", "Counts", "StreamInfo", "Field", "Layout",
           "PUBLISHED", "PENDING", "REFUSED", "now_micros"]
