"""The examples of README and of the docs run as written (the host's port
aside: the test's daemon has an ephemeral one): every Python block, and
quorl-recv's examples against the demo."""
import os
import re
import struct
import subprocess
import sys

import pytest

import quorl
from conftest import RECV, SOURCE, Daemon

# The pages whose Python blocks are run: a producer block publishes to the
# default bus and its packets must arrive; a host block prints ten packets of
# the demo.
PYTHON_PAGES = ["README.md", "docs/python.md"]


def blocks(page, lang):
    text = open(os.path.join(SOURCE, page), encoding="utf-8").read()
    return re.findall(r"```" + lang + r"\n(.*?)```", text, re.S)


def run(code, env):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=30, env=env)


@pytest.mark.parametrize("page", PYTHON_PAGES)
def test_the_python_examples_run_and_their_packets_arrive(tmp_path, page):
    examples = blocks(page, "python")
    producers = [b for b in examples if "quorl.Producer" in b]
    hosts = [b for b in examples if "quorl.connect" in b]
    assert producers and hosts and len(producers) + len(hosts) == len(examples), examples
    # The producer publishes to the default bus, which XDG_RUNTIME_DIR places.
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    os.mkdir(tmp_path / "quorl", 0o700)
    d = Daemon(tmp_path, demo=True, bus=str(tmp_path / "quorl" / "bus.sock"))
    try:
        for producer in producers:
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

        for host in hosts:
            r = run(host.replace("54321", str(d.port)), env)
            assert r.returncode == 0, r.stderr
            lines = r.stdout.splitlines()
            assert len(lines) == 10 and all(l.split()[0].startswith("demo/") for l in lines), \
                lines
    finally:
        assert d.stop() == 0


RECV_CALL = re.compile(r"^(build/release/tools/recv/)?quorl-recv\b")


def recv_example_lines():
    """The shell blocks of README and the docs that are quorl-recv calls on a
    daemon, line by line (those of a fleet, --nats, or of MCAP files, with
    their own peers, are left to the tests of those)."""
    pages = ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(SOURCE, "docs"))
                                   if f.endswith(".md"))
    found = []
    for page in pages:
        for block in blocks(page, "sh"):
            lines = [l for l in block.splitlines() if l.strip()]
            if lines and all(RECV_CALL.match(l) and "--nats" not in l and "--mcap" not in l
                             for l in lines):
                found.append((page, lines))
    return found


def test_the_quorl_recv_examples_print_what_they_say_against_the_demo(tmp_path):
    if not RECV or not os.access(RECV, os.X_OK):
        pytest.fail(f"quorl-recv is missing (QUORL_RECV={RECV!r}): run the tests via ctest")
    examples = recv_example_lines()
    # README's first session, the guide's, and quorl-recv's EXAMPLES.
    assert {page for page, _ in examples} >= {"README.md", "docs/quorl-recv.md"}, examples
    d = Daemon(tmp_path, demo=True)
    # quorl-recv as the examples call it, on the test daemon's port, each run
    # bounded (the examples without --count run until interrupted). The
    # daemon may not have seen the previous example's host leave when the
    # next connects: --reconnect waits for the slot.
    preamble = f"""set -o pipefail
quorl-recv() {{
  case " $* " in
    *" --replay "*) "{RECV}" "$@" --duration 3 ;;
    *" --reconnect "*) "{RECV}" "$@" --port {d.port} --duration 3 ;;
    *) "{RECV}" "$@" --port {d.port} --duration 3 --reconnect ;;
  esac
}}
"""
    try:
        for page, lines in examples:
            for line in lines:
                command = RECV_CALL.sub("quorl-recv", line.split("  #")[0])
                command = command.replace("robot.local", "127.0.0.1")
                r = subprocess.run(["bash", "-c", preamble + command], capture_output=True,
                                   text=True, timeout=30, cwd=str(tmp_path))
                assert r.returncode == 0, f"{page}: {line}\n{r.stderr}"
                if "--quiet" in command:
                    written = re.search(r"--record (\S+)", command).group(1)
                    assert os.path.getsize(tmp_path / written) > 0, f"{page}: {line}"
                elif 'has("lost")' not in command:
                    # (Loss lines only: the demo may well lose nothing.)
                    assert r.stdout.strip(), f"{page}: {line}: printed nothing\n{r.stderr}"
    finally:
        assert d.stop() == 0
