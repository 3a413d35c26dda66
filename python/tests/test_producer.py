"""A Python producer's packets reach a C++ host (quorl-recv) and a Python
host intact, in order, named and with their fields; misuse raises."""
import base64
import json
import math
import subprocess

import pytest

import quorl
from conftest import RECV

LAYOUT = "u32 seq; f32 x; i16 t[2]; char tag[4]"


def produce(bus, n):
    """A producer with a struct, a json and a text stream; writes n packets
    over the three, round robin. Returns what each packet should decode to."""
    p = quorl.Producer(3, 1 << 20)
    s = p.add_stream(42, 64 * 1024, name="py/imu", encoding="struct", layout=LAYOUT)
    j = p.add_stream(43, 64 * 1024, name="py/json", encoding="json")
    t = p.add_stream(44, 64 * 1024, name="py/log")
    assert p.publish(bus) == quorl.PUBLISHED, p.last_error
    # Written at once: the names reach the daemon with the registration.
    want = []
    for i in range(n):
        k = i % 3
        if k == 0:
            p.write_struct(s, i, i / 4, [-i, i], "ab")  # x exact in f32
            want.append((42, "py/imu", {"seq": i, "x": i / 4, "t": [-i, i], "tag": "ab"}, None))
        elif k == 1:
            p.write_json(j, {"i": i, "s": "é\n"})
            want.append((43, "py/json", {"i": i, "s": "é\n"}, None))
        else:
            p.write_text(t, f"line {i}")
            want.append((44, "py/log", None, f"line {i}".encode()))
    return p, want


def test_python_producer_reaches_the_cpp_host_intact_in_order(daemon):
    n = 150
    host = subprocess.Popen([RECV, "127.0.0.1", "--port", str(daemon.port), "--jsonl",
                             "--count", str(n), "--duration", "15"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "connected to" in host.stderr.readline()
        p, want = produce(daemon.bus, n)
        out, err = host.communicate(timeout=20)
        p.close()
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    lines = [json.loads(l) for l in out.splitlines()]
    got = [l for l in lines if "payload" in l]
    assert len(got) == n, err
    for g, (stream, name, fields, payload) in zip(got, want):
        assert (g["stream"], g["name"], g.get("fields")) == (stream, name, fields)
        if payload is not None:
            assert base64.b64decode(g["payload"]) == payload


def test_python_producer_reaches_the_python_host_intact_in_order(daemon):
    n = 150
    with quorl.connect("127.0.0.1", daemon.port, timeout=10) as host:
        p, want = produce(daemon.bus, n)
        got = list(host.packets(count=n, duration=15))
        p.close()
    assert len(got) == n
    for g, (stream, name, fields, payload) in zip(got, want):
        assert (g.stream, g.name, g.fields) == (stream, name, fields)
        if payload is not None:
            assert g.payload == payload and g.size == len(payload)
        assert g.t_utc is not None and g.t_robot_us > 0
    assert [g.t_robot_us for g in got] == sorted(g.t_robot_us for g in got)


def test_struct_values_take_their_types_exact_ranges(daemon):
    with quorl.Producer(3, 1 << 16) as p:
        s = p.add_stream(50, 4096, name="py/all", layout="u8 a; i8 b; u64 c; i64 d; f32 e; f64 f")
        p.publish(daemon.bus)
        for values in [(0, -128, 0, -2 ** 63, -3.4e38, -math.inf),
                       (255, 127, 2 ** 64 - 1, 2 ** 63 - 1, 3.4e38, math.nan)]:
            p.write_struct(s, *values)


BAD_STRUCT = [
    ((256, 0, 0, 0, 0, 0), "field a: 256 is outside u8's range 0 to 255"),
    ((0, -129, 0, 0, 0, 0), "field b: -129 is outside i8's range"),
    ((0, 0, -1, 0, 0, 0), "field c: -1 is outside u64's range"),
    ((0, 0, 0, 2 ** 63, 0, 0), "field d: 9223372036854775808 is outside i64's range"),
    ((0, 0, 0, 0, 1e39, 0), "field e: 1e+39 is outside f32's range"),
    ((0.5, 0, 0, 0, 0, 0), "field a: u8 takes a whole number, not 0.5"),
    ((0, 0, 0, 0, "1", 0), "field e: f32 takes a number, not '1'"),
    ((0, 0, 0, 0, 0), "the layout has 6 fields"),
]


@pytest.mark.parametrize("values,message", BAD_STRUCT)
def test_a_struct_value_out_of_its_layout_raises_naming_the_field(daemon, values, message):
    with quorl.Producer(3, 1 << 16) as p:
        s = p.add_stream(50, 4096, name="py/all", layout="u8 a; i8 b; u64 c; i64 d; f32 e; f64 f")
        p.publish(daemon.bus)
        with pytest.raises(quorl.QuorlError, match=message.replace("+", r"\+")):
            p.write_struct(s, *values)


def test_misuse_raises_clear_errors_and_never_crashes(daemon, tmp_path):
    p = quorl.Producer(3, 1 << 16)
    s = p.add_stream(51, 1024, name="py/x", encoding="text")
    with pytest.raises(quorl.QuorlError, match="write before publish"):
        p.write(s, b"x")
    with pytest.raises(quorl.QuorlError, match="position 10: unknown type 'f16'"):
        p.add_stream(52, 1024, name="py/bad", layout="u32 seq; f16 x")
    with pytest.raises(quorl.QuorlError, match="needs a name"):
        p.add_stream(52, 1024, layout="u32 seq")
    with pytest.raises(quorl.QuorlError, match="slots must be 1 to 256"):
        p.add_stream(53, 1024, 0)
    p.publish(daemon.bus)
    with pytest.raises(quorl.QuorlError, match="add_stream after publish"):
        p.add_stream(54, 1024)
    with pytest.raises(quorl.QuorlError, match="refused a packet of 2000 bytes .* 1024 bytes"):
        p.write(s, bytes(2000))
    with pytest.raises(quorl.QuorlError, match="no stream 7"):
        p.write(7, b"x")
    with pytest.raises(quorl.QuorlError, match="has no struct layout"):
        p.write_struct(s, 1)
    with pytest.raises(ValueError):
        p.write_json(s, {"x": math.nan})
    p.write(s, bytearray(b"ok"))  # any bytes-like object
    p.close()
    p.close()
    for call in (lambda: p.write(s, b"x"), lambda: p.write_struct(s, 1), lambda: p.publish(),
                 lambda: p.add_stream(55, 10), lambda: p.state):
        with pytest.raises(quorl.QuorlError, match="the producer is closed"):
            call()
    with pytest.raises(quorl.QuorlError, match="cannot create a producer of type 3"):
        quorl.Producer(3, 0xFFFFFFFF)


def test_a_producer_before_its_daemon_is_pending_with_the_reason(tmp_path):
    with quorl.Producer(3, 1 << 16) as p:
        s = p.add_stream(56, 1024)
        assert p.publish(str(tmp_path / "no-daemon.sock")) == quorl.PENDING
        assert "no-daemon.sock" in p.last_error
        p.write(s, b"kept in the ring")  # writes still go in, never block


def test_to_numpy_of_a_python_struct_stream_gives_back_every_value(daemon):
    np = __import__("numpy")
    n = 250  # fewer than the ring's slots: nothing is overwritten
    with quorl.connect("127.0.0.1", daemon.port, timeout=10) as host, \
            quorl.Producer(3, 1 << 20) as p:
        s = p.add_stream(45, 256 * 1024, name="py/arr", layout="u32 seq; f64 x; i8 t[3]")
        p.publish(daemon.bus)
        for i in range(n):
            p.write_struct(s, i, i * 0.1, [i % 128, -(i % 128), 0])
        a = host.to_numpy("py/arr", count=n, duration=15)
    assert a["seq"].tolist() == list(range(n))
    assert a["x"].tolist() == [i * 0.1 for i in range(n)]
    assert (a["t"][:, 0] == np.arange(n) % 128).all() and (a["t"][:, 1] == -(np.arange(n) % 128)).all()
