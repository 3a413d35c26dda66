"""The installed package finds the libraries installed beside it, wherever
the tree is installed, and nothing of the build tree."""
import os
import subprocess
import sys

import pytest

BUILD = os.environ.get("QUORL_BUILD_DIR", "")

PROBE = """
import ctypes, quorl, quorl._lib as lib
h, p = lib.host(), lib.producer()
print(quorl.__file__)
print(h._name)
print(p._name)
print(quorl.Layout("u32 a; f32 b").size)
"""


def test_an_installed_tree_finds_its_own_libraries(tmp_path):
    if not BUILD:
        pytest.fail("QUORL_BUILD_DIR is not set: run the tests via ctest")
    prefix = tmp_path / "prefix with space"
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    site = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k not in ("QUORL_LIB_DIR", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    r = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env,
                       cwd=str(tmp_path), timeout=30)
    assert r.returncode == 0, r.stderr
    package, host, producer, size = r.stdout.splitlines()
    assert package.startswith(str(site))
    for lib in (host, producer):
        assert os.path.realpath(lib).startswith(os.path.realpath(prefix)), lib
    assert size == "8"
    # QUORL_LIB_DIR wins, and a wrong one says where it looked.
    env["QUORL_LIB_DIR"] = str(tmp_path / "nowhere")
    r = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env,
                       cwd=str(tmp_path), timeout=30)
    assert r.returncode != 0 and "nowhere" in r.stderr and "QUORL_LIB_DIR" in r.stderr
