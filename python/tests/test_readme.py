"""The README's Python examples run as written (the host's port aside: the
test's daemon has an ephemeral one)."""
import os
import re
import struct
import subprocess
import sys

import quorl
from conftest import SOURCE, Daemon


def readme_blocks():
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def run(code, env):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=30, env=env)


def test_the_readme_examples_run_and_their_packets_arrive(tmp_path):
    producer, host = readme_blocks()
    # The producer publishes to the default bus, which XDG_RUNTIME_DIR places.
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    os.mkdir(tmp_path / "quorl", 0o700)
    d = Daemon(tmp_path, demo=True, bus=str(tmp_path / "quorl" / "bus.sock"))
    try:
        with quorl.connect("127.0.0.1", d.port, timeout=10) as h:
            r = run(producer, env)
            assert r.returncode == 0, r.stderr
            got = []
            for p in h.packets(duration=10):
                if p.stream == 42:
                    got.append((p.name, struct.unpack("<Iff", p.payload)))
                    if len(got) == 100:
                        break
        assert got == [("imu/accel", (i, 0.5 * i, -1.0)) for i in range(100)]

        r = run(host.replace("54321", str(d.port)), env)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert len(lines) == 10 and all(l.split()[0].startswith("demo/") for l in lines), lines
    finally:
        assert d.stop() == 0
