"""What the package's tests share: the daemon as a child process on
loopback with an ephemeral port and a bus of its own, and quorl-recv."""
import os
import re
import subprocess
import time

import pytest

SANITIZED = os.environ.get("QUORL_SANITIZE", "")
DAEMON = os.environ.get("QUORL_DAEMON", "")
RECV = os.environ.get("QUORL_RECV", "")
SOURCE = os.environ.get("QUORL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def pytest_collection_modifyitems(config, items):
    # ctypes cannot load sanitizer-built libraries into a plain interpreter
    # (their runtime must be preloaded); the C calls are tested in C++ there.
    if SANITIZED:
        skip = pytest.mark.skip(reason=f"built with sanitizers ({SANITIZED}): the release build "
                                "runs the Python tests")
        for item in items:
            item.add_marker(skip)


def pytest_sessionfinish(session, exitstatus):
    if SANITIZED and exitstatus == 0:
        session.exitstatus = 77  # ctest: skipped


class Daemon:
    """quorl [--demo] on 127.0.0.1, port 0, its own bus; ended by its pid."""

    def __init__(self, tmp, demo=True, port=0, bus=None):
        if not DAEMON or not os.access(DAEMON, os.X_OK):
            pytest.fail(f"the daemon is missing (QUORL_DAEMON={DAEMON!r}): run the tests via ctest")
        self.bus = bus or os.path.join(str(tmp), "bus.sock")
        args = [DAEMON, "--port", str(port), "--bind", "127.0.0.1", "--bus", self.bus,
                "--card", os.path.join(SOURCE, "card")]
        if demo:
            args.append("--demo")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            self.proc.terminate()
            err = self.proc.stderr.read()
            self.stop()
            pytest.fail(f"the daemon did not start: {line!r} {err!r}")
        self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        return self.proc.returncode


@pytest.fixture
def demo(tmp_path):
    d = Daemon(tmp_path, demo=True)
    yield d
    assert d.stop() == 0


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path, demo=False)
    yield d
    assert d.stop() == 0


def recv(*args, timeout=20):
    """Runs quorl-recv to its end; returns its standard output."""
    if not RECV or not os.access(RECV, os.X_OK):
        pytest.fail(f"quorl-recv is missing (QUORL_RECV={RECV!r}): run the tests via ctest")
    r = subprocess.run([RECV, *args], capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout


def wait_for(cond, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False
