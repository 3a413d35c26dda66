"""The Python host through quorl-hub: unchanged, several at once."""
import os
import re
import subprocess
import time

import pytest

import quorl
from conftest import Daemon
from test_host import counter_of

HUB = os.environ.get("QUORL_HUB", "")


@pytest.fixture
def hub(tmp_path):
    if not HUB or not os.access(HUB, os.X_OK):
        pytest.fail(f"quorl-hub is missing (QUORL_HUB={HUB!r}): run the tests via ctest")
    daemon = Daemon(tmp_path)
    proc = subprocess.Popen([HUB, "--port", "0", "--bind", "127.0.0.1", "--daemon",
                             f"127.0.0.1:{daemon.port}"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", proc.stdout.readline())
    try:
        assert m, "the hub did not start"
        yield int(m.group(1))
    finally:
        proc.terminate()
        proc.wait(5)
        daemon.stop()


def test_two_python_hosts_read_the_hub_at_once_as_they_read_the_daemon(hub):
    with quorl.connect("127.0.0.1", hub, timeout=10) as a, \
            quorl.connect("127.0.0.1", hub, timeout=10) as b:
        for host in (a, b):
            last = {}
            names = set()
            for p in host.packets(count=300, duration=20):
                names.add(p.name)
                c = counter_of(p)
                if p.stream in last:
                    assert c == last[p.stream] + 1, (p.name, c, last[p.stream])
                last[p.stream] = c
                assert p.t_utc is not None
            assert len(last) >= 3
            assert {"demo/flags", "demo/samples"} <= names


def test_streams_and_since_ask_the_hub_for_a_stream_and_its_backlog(hub):
    with quorl.connect("127.0.0.1", hub, timeout=10) as first:
        assert len(list(first.packets(count=1500, duration=20))) == 1500  # a backlog to ask for
    started = time.time()
    with quorl.connect("127.0.0.1", hub, timeout=10, streams=["demo/flags"], since="1s") as host:
        ps = list(host.packets(count=300, duration=20))
        assert host.hub
    assert {p.name for p in ps} == {"demo/flags"}
    counters = [counter_of(p) for p in ps]
    # The request applies from the first packet: the backlog, then live, in order.
    assert counters == list(range(counters[0], counters[0] + 300))
    # The first came from the backlog: sent before this host connected.
    assert ps[0].t_utc.timestamp() < started


def test_a_compressed_stream_carries_every_counter_in_order(hub):
    with quorl.connect("127.0.0.1", hub, timeout=10, compress="zstd",
                       streams=["demo/flags", "demo/log"]) as host:
        ps = list(host.packets(count=600, duration=20))
        assert host.hub
    flags = [counter_of(p) for p in ps if p.name == "demo/flags"]
    assert len(flags) >= 500
    assert flags == list(range(flags[0], flags[0] + len(flags)))
    with pytest.raises(quorl.QuorlError, match="the method is zstd, not gzip"):
        quorl.connect("127.0.0.1", hub, compress="gzip")


def test_since_of_a_plain_daemon_is_refused_and_streams_are_chosen_here(tmp_path):
    daemon = Daemon(tmp_path)
    try:
        with pytest.raises(quorl.QuorlError, match="is a daemon, not quorl-hub: only a hub keeps"):
            quorl.connect("127.0.0.1", daemon.port, since="5s")
        # Until the daemon noticed the last host went it may turn others away.
        with pytest.raises(quorl.QuorlError, match="is a daemon, not quorl-hub: only a hub comp"):
            with quorl.connect("127.0.0.1", daemon.port, reconnect=True, timeout=10,
                               compress="zstd") as host:
                list(host.packets(count=1, duration=20))
        with quorl.connect("127.0.0.1", daemon.port, reconnect=True, timeout=10,
                           streams="demo/samples") as host:
            names = {p.name for p in host.packets(count=200, duration=20)}
            assert names == {"demo/samples"}
            assert not host.hub
            assert any("every stream still crosses the link" in s for s in host.status), \
                host.status
    finally:
        daemon.stop()


def test_max_hz_caps_one_stream_and_a_plain_daemon_refuses_it(hub, tmp_path):
    # demo/flags comes at 1 kHz; capped at 20 Hz beside the uncapped samples.
    # Its losses say what the hub skipped, apart from what was lost.
    with quorl.connect("127.0.0.1", hub, timeout=10, max_hz={"demo/flags": 20}) as host:
        flags, samples, decimated = [], [], []
        for e in host.events(duration=20):
            if isinstance(e, quorl.Loss):
                if e.name == "demo/flags":
                    decimated.append((e.decimated, e.decimated_total))
                else:
                    assert e.decimated == 0 and e.decimated_total == 0, e
            elif e.name == "demo/flags":
                flags.append(e.t_robot_us)
            elif e.name == "demo/samples":
                samples.append(counter_of(e))
            if len(flags) >= 30 and decimated:
                break
    assert len(flags) >= 30
    assert decimated and decimated[-1][1] >= sum(d for d, _ in decimated) > 0, decimated
    gaps = [b - a for a, b in zip(flags[1:], flags[2:])]  # the first may predate the cap
    assert min(gaps) >= 40_000, gaps
    assert (flags[-1] - flags[1]) / (len(flags) - 2) >= 49_000
    assert samples == list(range(samples[0], samples[0] + len(samples)))
    (tmp_path / "plain").mkdir()
    daemon = Daemon(tmp_path / "plain")
    try:
        with pytest.raises(quorl.QuorlError, match="--max-hz: .* is a daemon, not quorl-hub"):
            with quorl.connect("127.0.0.1", daemon.port, max_hz={"demo/flags": 20}) as host:
                list(host.packets(duration=10))
        with pytest.raises(quorl.QuorlError, match="max_hz: the rate of demo/flags is not"):
            quorl.connect("127.0.0.1", daemon.port, max_hz={"demo/flags": 0})
    finally:
        daemon.stop()


def test_max_kbps_keeps_the_small_streams_and_a_plain_daemon_refuses_it(hub, tmp_path):
    # 200 kbit/s against the demo's ~4 Mbit/s: demo/log (20 Hz, small) comes
    # whole while the hub drops the big frames, counted as lost.
    with quorl.connect("127.0.0.1", hub, timeout=10, max_kbps=200) as host:
        logs, frames_lost = 0, 0
        for e in host.events(duration=20):
            if isinstance(e, quorl.Loss):
                if e.name == "demo/frames":
                    frames_lost = e.lost_total
            elif e.name == "demo/log":
                logs += 1
            if logs >= 40 and frames_lost > 0:
                break
    assert logs >= 40 and frames_lost > 0, (logs, frames_lost)
    (tmp_path / "plain").mkdir()
    daemon = Daemon(tmp_path / "plain")
    try:
        with pytest.raises(quorl.QuorlError, match="--max-kbps: .* is a daemon, not quorl-hub"):
            with quorl.connect("127.0.0.1", daemon.port, max_kbps=200) as host:
                list(host.packets(duration=10))
        with pytest.raises(quorl.QuorlError, match="max_kbps: at most 10000000"):
            quorl.connect("127.0.0.1", daemon.port, max_kbps=10_000_001)
    finally:
        daemon.stop()
