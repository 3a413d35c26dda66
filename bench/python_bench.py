#!/usr/bin/python3
"""The Python package's speed beside the C++ figures of the same run.

    cmake --preset bench && cmake --build --preset bench
    /usr/bin/python3 bench/python_bench.py [--build build/bench] [--packets 2000000]

Producer: writes per second of 64 and 1024 bytes, Python (Producer.write)
and C++ (quorl_producer_write_now), each into a region published to a
daemon started here (loopback, port 0, a bus of its own; ended by its pid).
Host: a recording of 64-byte packets of a struct stream ("u32 seq; f32
v[15]") decoded through the host's C interface: C++ polling in bulk (with
fields as JSON, and without), Python in bulk into a numpy array
(Host.to_numpy), and Python one Packet object at a time (with and without
reading each packet's fields). One key=value line per figure, ratios to C++.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def line(**kv):
    print(" ".join(f"{k}={v}" for k, v in kv.items()), flush=True)


def peer(build, *args):
    out = subprocess.run([os.path.join(build, "bench", "python_bench_peer"), *args],
                         capture_output=True, text=True, timeout=300, check=True).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--packets", type=int, default=2_000_000)
    ap.add_argument("--writes", type=int, default=1_000_000)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quorl

    tmp = tempfile.mkdtemp(prefix="quorl-pybench-")
    bus = os.path.join(tmp, "bus.sock")
    daemon = subprocess.Popen([os.path.join(args.build, "tools", "quorl", "quorl"), "--port", "0",
                               "--bind", "127.0.0.1", "--bus", bus, "--card",
                               os.path.join(ROOT, "card")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert "listening on" in daemon.stdout.readline()
        for size in (64, 1024):
            with quorl.Producer(3, 1 << 20) as p:
                s = p.add_stream(89, 512 * 1024)
                assert p.publish(bus) == quorl.PUBLISHED, p.last_error
                data = bytes(size)
                write = p.write
                t0 = time.perf_counter()
                for _ in range(args.writes):
                    write(s, data)
                py = args.writes / (time.perf_counter() - t0)
            cpp = peer(args.build, "write", bus, str(size), str(args.writes))["cpp_writes_per_s"]
            line(case=f"producer_write_{size}", py_per_s=f"{py:.0f}", cpp_per_s=f"{cpp:.0f}",
                 py_vs_cpp=f"{py / cpp:.3f}")
    finally:
        daemon.terminate()
        daemon.wait(10)

    rec = os.path.join(tmp, "bench.qrec")
    peer(args.build, "make", rec, str(args.packets))
    c = peer(args.build, "decode", rec)
    n = args.packets

    t0 = time.perf_counter()
    with quorl.open(rec, fields=False) as r:
        a = r.to_numpy("bench/imu")
    bulk = n / (time.perf_counter() - t0)
    assert len(a) == n and int(a["seq"][-1]) == n - 1 and float(a["v"][1][2]) == 2.25
    line(case="host_bulk_numpy_64", packets=n, py_per_s=f"{bulk:.0f}",
         cpp_per_s=f"{c['cpp_plain_pkts_per_s']:.0f}",
         py_vs_cpp=f"{bulk / c['cpp_plain_pkts_per_s']:.3f}", target_per_s=1000000,
         met=int(bulk >= 1e6))

    m = min(n, 500_000)
    for label, fields in (("host_packets_fields_64", True), ("host_packets_64", False)):
        t0 = time.perf_counter()
        k = 0
        with quorl.open(rec, fields=fields) as r:
            for p in r.packets(count=m):
                if fields:
                    p.fields["seq"]
                k += 1
        rate = k / (time.perf_counter() - t0)
        ref = c["cpp_fields_pkts_per_s"] if fields else c["cpp_plain_pkts_per_s"]
        line(case=label, packets=k, py_per_s=f"{rate:.0f}", cpp_per_s=f"{ref:.0f}",
             py_vs_cpp=f"{rate / ref:.3f}")
    os.remove(rec)
    os.rmdir(tmp) if not os.listdir(tmp) else None


if __name__ == "__main__":
    main()
