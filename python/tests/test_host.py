"""The Python host against the demo daemon, beside quorl-recv: the same
values decoded, recordings both ways, losses equal to the demo's counter
gaps, reconnecting, bulk arrays and the command line."""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import quorl
from conftest import Daemon, recv

TEXT_STREAM = 10  # the demo's text log: "log <counter>: ..."


def counter_of(p):
    """The demo counter a payload carries; fails the test for a damaged one."""
    if p.stream == TEXT_STREAM:
        assert p.payload.startswith(b"log ") and p.payload.endswith(b"\n"), p.payload
        return int(p.payload[4:p.payload.index(b":")])
    (c,) = struct.unpack_from("<I", p.payload)
    assert p.payload[4:] == bytes((c + k) & 0xFF for k in range(4, p.size)), p.stream
    return c


def utc(dt):
    return None if dt is None else dt.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def as_jsonl(p):
    """A Python packet in quorl-recv --jsonl's terms."""
    d = {"sender": p.sender, "stream": p.stream, "size": p.size, "timestamp": p.timestamp,
         "payload": base64.b64encode(p.payload).decode(), "name": p.name,
         "t_robot_us": p.t_robot_us, "t_utc": utc(p.t_utc), "t_recv": utc(p.t_recv)}
    if p.fields is not None:
        d["fields"] = p.fields
    return d


def split(lines):
    packets = [l for l in lines if "payload" in l]
    losses = [l for l in lines if "lost" in l]
    return packets, losses


def test_the_python_host_decodes_as_quorl_recv_does(demo, tmp_path):
    # Live in Python, recording what it read; quorl-recv replays those bytes.
    rec = str(tmp_path / "py.qrec")
    with quorl.connect("127.0.0.1", demo.port, record=rec, timeout=10) as host:
        time.sleep(0.5)  # so that one read holds many packets
        # Stopping in the middle of what one read brought loses nothing.
        live = [as_jsonl(p) for p in host.packets(count=7)]
        for p in host.packets(duration=10):
            live.append(as_jsonl(p))
            if len(live) == 200:
                break
        live += [as_jsonl(p) for p in host.packets(count=200, duration=10)]
    assert len(live) == 400
    assert {p["name"] for p in live} >= {"demo/log", "demo/samples", "demo/flags"}
    assert any("fields" in p for p in live)
    out = recv("--replay", rec, "--jsonl", "--count", "400")
    replayed, _ = split(json.loads(l) for l in out.splitlines())
    for p in live + replayed:
        del p["t_recv"]  # a replay places t_recv by robot time
    assert replayed == live


def test_a_recording_opened_from_python_equals_the_live_run(demo, tmp_path):
    rec = str(tmp_path / "recv.qrec")
    out = recv("127.0.0.1", "--port", str(demo.port), "--jsonl", "--count", "600",
               "--record", rec)
    live_packets, live_losses = split(json.loads(l) for l in out.splitlines())
    with quorl.open(rec) as r:
        assert r.source == f"127.0.0.1:{demo.port}"
        events = list(r)
        assert r.connections == 1
    packets = [as_jsonl(e) for e in events if isinstance(e, quorl.Packet)]
    losses = [{"stream": e.stream, "name": e.name, "lost": e.lost, "lost_total": e.lost_total}
              for e in events if isinstance(e, quorl.Loss)]
    for p in live_packets + packets:
        del p["t_recv"]  # live: when read; replayed: start + robot time
    assert packets == live_packets
    assert losses == live_losses
    # The replayed receive times follow the rule quorl-recv's replay keeps.
    ps = [e for e in events if isinstance(e, quorl.Packet)]
    start, robot0 = ps[0].t_recv_us, ps[0].t_robot_us
    assert all(p.t_recv_us - start == max(0, p.t_robot_us - robot0) for p in ps)


def test_losses_after_a_stalled_read_equal_the_demo_counter_gaps(demo):
    # Everything sent before a loss record has arrived before it, so at each
    # record, per stream: sent = packets received so far, and lost = the
    # counters missing between the first and the last received.
    first, last, received = {}, {}, {}
    records = with_loss = 0
    # Beside the demo, a producer that writes as fast as it can while the
    # host does not read, so that the buffers toward the host fill and the
    # demo's rings overwrite. Its own stream is not checked here. How much
    # the kernel buffers toward a stalled host, and how fast the flood fills
    # it on a busy machine, is not ours to know: a stall that cost nothing is
    # followed by a longer one, until the rings have overwritten (8 s of the
    # demo alone outgrow any socket buffer the kernel gives loopback).
    flood = quorl.Producer(3, 256 * 1024)
    fs = flood.add_stream(60, 128 * 1024)
    assert flood.publish(demo.bus) == quorl.PUBLISHED, flood.last_error
    stalls = [2.0, 4.0, 8.0]

    def stall(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for _ in range(1000):
                flood.write(fs, bytes(200))

    with quorl.connect("127.0.0.1", demo.port, all_losses=True, recv_buffer=16384,
                       timeout=10) as host:
        events = host.events(duration=40)
        stall_at = time.monotonic() + 0.5
        records_since_stall = 0
        for e in events:
            if isinstance(e, quorl.Packet):
                if e.stream == 60:
                    continue
                c = counter_of(e)
                first.setdefault(e.stream, c)
                last[e.stream] = c
                received[e.stream] = received.get(e.stream, 0) + 1
                if stall_at and time.monotonic() > stall_at:
                    stall(stalls.pop(0))
                    stall_at = None
                    records_since_stall = 0
                continue
            if e.stream not in received or e.gone or e.stream == 60:
                continue
            records += 1
            records_since_stall += 1
            with_loss += e.connection_lost > 0
            span = last[e.stream] - first[e.stream] + 1
            assert (e.sent, e.connection_lost) == (received[e.stream], span - received[e.stream]), e
            if with_loss and records > 12:
                break
            # A few records after a stall, what it held back has arrived.
            if not with_loss and stall_at is None and stalls and records_since_stall >= 8:
                stall_at = time.monotonic()
    flood.close()
    assert with_loss > 0, "the stalled host lost nothing: the test proves nothing"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_reconnect_waits_for_the_daemon_and_follows_its_restart(tmp_path):
    port = free_port()
    daemons = []

    def start(name):
        os.makedirs(tmp_path / name)
        daemons.append(Daemon(tmp_path / name, demo=True, port=port))

    def restart():
        assert daemons[0].stop() == 0
        start("b")

    try:
        with quorl.connect("127.0.0.1", port, reconnect=True) as host:
            threading.Timer(0.5, start, ["a"]).start()  # not up yet when the host begins
            before = list(host.packets(count=50, duration=8))
            assert host.connections == 1
            assert any("Connection refused" in s and s.endswith("trying again")
                       for s in host.status), host.status
            threading.Thread(target=restart).start()
            after = []
            for p in host.packets(duration=8):
                if host.connections == 2:
                    after.append(p)
                    if len(after) >= 50:
                        break
            assert len(before) == 50 and len(after) == 50
            assert any("closed by the daemon; reconnecting" in s for s in host.status), host.status
            assert {p.name for p in after} >= {"demo/samples"}
    finally:
        for d in daemons:
            assert d.stop() == 0


def test_to_numpy_gives_the_fields_of_a_struct_stream_in_bulk(demo, tmp_path):
    import numpy as np  # Debian python3-numpy: a missing peer fails the test
    rec = str(tmp_path / "n.qrec")
    with quorl.connect("127.0.0.1", demo.port, record=rec, timeout=10) as host:
        a = host.to_numpy("demo/samples", count=300, duration=10)
    assert len(a) == 300
    assert a.dtype.names == ("t_robot_us", "counter", "fill")
    assert (np.diff(a["counter"]) >= 1).all()
    assert (a["fill"][:, 0] == ((a["counter"] + 4) & 0xFF)).all()
    # The same packets one by one from the recording.
    with quorl.open(rec) as r:
        ps = [p for p in r.packets() if p.name == "demo/samples"][:300]
    assert [p.fields["counter"] for p in ps] == a["counter"].tolist()
    assert [p.t_robot_us for p in ps] == a["t_robot_us"].tolist()
    with quorl.open(rec) as r:
        with pytest.raises(quorl.QuorlError, match="not a struct stream"):
            r.to_numpy("demo/log")


def test_bad_sources_raise_clear_errors(demo, tmp_path):
    bad = tmp_path / "bad.qrec"
    bad.write_bytes(b"no recording")
    with pytest.raises(quorl.QuorlError, match="bad.qrec"):
        quorl.open(str(bad))
    with pytest.raises(quorl.QuorlError, match="no-such.qrec"):
        quorl.open(str(tmp_path / "no-such.qrec"))
    with quorl.connect("127.0.0.1", demo.port) as one:
        # One host at a time: a second is turned away at once.
        with pytest.raises(quorl.QuorlError,
                           match=r"closed before its first byte \(another host is connected\)"):
            quorl.connect("127.0.0.1", demo.port)
        with pytest.raises(quorl.QuorlError, match="never appeared"):
            one.to_numpy("no/such", duration=0.3)
        with pytest.raises(quorl.QuorlError, match="0 to 255"):
            one.counts(300)
    for call in (lambda: one.counts(10), lambda: list(one.packets(count=1)),
                 lambda: one.to_numpy("demo/samples"), lambda: one.streams()):
        with pytest.raises(quorl.QuorlError, match="the host is closed"):
            call()
    demo.stop()
    with pytest.raises(quorl.QuorlError) as refused:
        quorl.connect("127.0.0.1", demo.port)
    assert "Connection refused (is the daemon running?)" in str(refused.value)
    assert "another host" not in str(refused.value)


def test_python_m_quorl_tail_and_stats(demo):
    env = dict(os.environ)
    run = lambda *a: subprocess.run([sys.executable, "-m", "quorl", *a], capture_output=True,  # noqa
                                    text=True, timeout=20, env=env)
    r = run("tail", "127.0.0.1", "-p", str(demo.port), "--count", "3", "--stream", "demo/log")
    assert r.returncode == 0, r.stderr
    lines = [json.loads(l) for l in r.stdout.splitlines()]
    assert [l["name"] for l in lines] == ["demo/log"] * 3
    r = run("stats", "127.0.0.1", "-p", str(demo.port), "--duration", "1.5")
    assert r.returncode == 0, r.stderr
    rows = {l.split()[1]: int(l.split()[2]) for l in r.stdout.splitlines()[1:]}
    assert rows["demo/samples"] > 300 and rows["demo/log"] > 0, r.stdout
    r = run("tail", "127.0.0.1", "-p", "1")
    assert r.returncode == 1 and "cannot connect to 127.0.0.1:1" in r.stderr
    assert run("stats", "--count", "0").returncode == 2


@pytest.mark.parametrize("command,arguments", [
    ("tail", ["host", "-p PORT, --port PORT", "--replay FILE", "--reconnect", "--count N",
              "--duration SECONDS", "--stream STREAM"]),
    ("stats", ["host", "-p PORT, --port PORT", "--replay FILE", "--reconnect", "--count N",
               "--duration SECONDS"]),
])
def test_python_m_quorl_help_explains_every_argument(command, arguments):
    r = subprocess.run([sys.executable, "-m", "quorl", command, "--help"], capture_output=True,
                       text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    explained = {}
    for i, line in enumerate(lines):
        # "  NAME  text", or "  NAME" with its text on the next, deeper line.
        m = re.match(r"^  (\S.*?)(?:\s{2,}(\S.*))?$", line)
        if not m:
            continue
        text = m.group(2)
        if text is None and i + 1 < len(lines) and lines[i + 1].startswith(" " * 8):
            text = lines[i + 1].strip()
        explained[m.group(1)] = text
    for a in arguments:
        assert explained.get(a), f"{command} --help does not explain {a!r}:\n{r.stdout}"
    if command == "stats":
        assert re.search(r"stops after 3\s+seconds", r.stdout), r.stdout


# A json payload that a parser stopping at its NUL would take for {"a":1},
# the rest copied after it: a raw NUL and a line of its own.
FORGING = b'{"a":1}\x00"\n{"forged":true}\n{"x":"'


def test_tail_prints_what_quorl_recv_prints_and_a_json_payload_forges_nothing(demo, tmp_path):
    rec = str(tmp_path / "r.qrec")
    mine = []
    with quorl.Producer(3, 1 << 20) as p, \
            quorl.connect("127.0.0.1", demo.port, record=rec, timeout=10) as host:
        s = p.add_stream(55, 64 * 1024, name="t/j", encoding="json")
        w = p.add_stream(56, 4096, name="t/s", layout="f32 ax; f64 b; u8 n")
        assert p.publish(demo.bus) == quorl.PUBLISHED

        def until(done):
            end = time.monotonic() + 10
            while time.monotonic() < end:
                for e in host.packets(duration=0.2):
                    if e.stream in (55, 56):
                        mine.append(e)
                        if done(e):
                            return True
            return False

        # Written only once the host decodes the stream (a daemon sends only
        # to a connected host).
        n = 0
        while not any(e.stream == 55 and e.fields is not None for e in mine) and n < 20:
            p.write_json(s, {"warm": n})
            n += 1
            assert until(lambda e: True), "no packet of the json stream came"
        assert any(e.stream == 55 and e.fields is not None for e in mine)
        p.write_struct(w, 0.0, 2.0, 3)
        p.write(s, FORGING)
        p.write(s, b'{"ok": 1.0, "n": [0.0, 2]}')
        # Streams are framed apart: either may come first.
        assert until(lambda e: any(m.stream == 56 for m in mine) and
                     any(m.payload.startswith(b'{"ok"') for m in mine))
    whole = [e for e in mine if e.stream == 56][-1]
    forged, ok = [e for e in mine if e.stream == 55][-2:]
    # Whole-valued floats stay floats.
    assert whole.fields == {"ax": 0.0, "b": 2.0, "n": 3}
    assert [type(whole.fields[k]) for k in ("ax", "b", "n")] == [float, float, int]
    assert '"fields":{"ax":0.0,"b":2.0,"n":3}' in whole.json_line()
    assert forged.payload == FORGING and forged.fields is None
    assert ok.fields == {"ok": 1.0, "n": [0.0, 2]} and type(ok.fields["ok"]) is float
    line = forged.json_line()
    assert "\x00" not in line and "\n" not in line and "forged" not in line
    assert base64.b64decode(json.loads(line)["payload"]) == FORGING
    assert "fields" not in json.loads(line)
    assert json.loads(ok.json_line())["fields"] == {"ok": 1.0, "n": [0.0, 2]}

    # The same recording through both tools: the same packet lines, byte for
    # byte (losses may come at other places between them).
    by_recv = recv("--replay", rec, "--jsonl").splitlines()
    r = subprocess.run([sys.executable, "-m", "quorl", "tail", "--replay", rec],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    by_tail = r.stdout.splitlines()
    assert [l for l in by_tail if '"payload"' in l] == [l for l in by_recv if '"payload"' in l]
    assert sorted(l for l in by_tail if '"lost"' in l) == sorted(l for l in by_recv if '"lost"' in l)
    packets = [json.loads(l) for l in by_tail if '"payload"' in l]
    assert {"sender", "timestamp", "t_recv", "t_utc"} <= packets[0].keys()
    assert len({p["name"] for p in packets} - {"t/j"}) >= 1, "demo streams too"
    assert not any("forged" in l or "\x00" in l for l in by_tail)
    assert sum(1 for p in packets if p["name"] == "t/j" and "fields" not in p) >= 1


@pytest.mark.parametrize("loss,line", [
    (quorl.Loss(9, None, 9, 3, 7, 100, 90, 3, False),
     '{"stream":9,"name":null,"lost":3,"lost_total":7}'),
    # A hub's cap skipped packets: its keys come last, as quorl-recv writes them.
    (quorl.Loss(9, None, 9, 0, 0, 100, 60, 0, False, 40, 40),
     '{"stream":9,"name":null,"lost":0,"lost_total":0,"decimated":40,"decimated_total":40}'),
    (quorl.Loss(21, 'demo/"f"', 21, 2, 2, 9, 7, 2, False, 5, 65),
     '{"stream":21,"name":"demo/\\"f\\"","lost":2,"lost_total":2,"decimated":5,'
     '"decimated_total":65}'),
    # None skipped since the previous record: no decimated keys, whatever the total.
    (quorl.Loss(21, "demo/flags", 21, 1, 3, 9, 7, 1, False, 0, 65),
     '{"stream":21,"name":"demo/flags","lost":1,"lost_total":3}'),
])
def test_a_loss_line_is_quorl_recvs(loss, line):
    assert loss.json_line() == line
