"""The installed package finds the libraries installed beside it, wherever
the tree is installed, and nothing of the build tree."""
import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("QUORL_BUILD_DIR", "")
SOURCE = os.environ.get("QUORL_SOURCE_DIR", "")

PROBE = """
import ctypes, quorl, quorl._lib as lib
h, p = lib.host(), lib.producer()
print(quorl.__file__)
print(h._name)
print(p._name)
print(quorl.Layout("u32 a; f32 b").size)
"""


def _install(prefix):
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr


def _expect_package_in(site, prefix, env, cwd):
    """The package imports from `site` and loads both libraries from the
    tree installed at `prefix`."""
    r = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env,
                       cwd=str(cwd), timeout=30)
    assert r.returncode == 0, r.stderr
    package, host, producer, size = r.stdout.splitlines()
    assert package.startswith(str(site))
    for lib in (host, producer):
        assert os.path.realpath(lib).startswith(os.path.realpath(prefix)), lib
    assert size == "8"


def test_an_installed_tree_finds_its_own_libraries(tmp_path):
    if not BUILD:
        pytest.fail("QUORL_BUILD_DIR is not set: run the tests via ctest")
    prefix = tmp_path / "prefix with space"
    _install(prefix)
    site = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k not in ("QUORL_LIB_DIR", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    _expect_package_in(site, prefix, env, tmp_path)
    # QUORL_LIB_DIR wins, and a wrong one says where it looked.
    env["QUORL_LIB_DIR"] = str(tmp_path / "nowhere")
    r = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env,
                       cwd=str(tmp_path), timeout=30)
    assert r.returncode != 0 and "nowhere" in r.stderr and "QUORL_LIB_DIR" in r.stderr


def test_pip_installs_the_package_against_the_installed_libraries(tmp_path):
    if not BUILD or not SOURCE:
        pytest.fail("QUORL_BUILD_DIR or QUORL_SOURCE_DIR is not set: run the tests via ctest")
    prefix = tmp_path / "quorl"
    _install(prefix)
    # pip builds in the tree it is given: a copy, so the source stays clean.
    tree = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE, "python"), tree,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    site = tmp_path / "site"
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index",
                        "--no-build-isolation", "--no-deps", "--no-compile", "--target",
                        str(site), str(tree)],
                       capture_output=True, text=True, timeout=300, cwd=str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr
    assert not (site / "quorl" / "_paths.py").exists()
    metadata = list(site.glob("quorl-*.dist-info"))
    assert [m.name for m in metadata] == ["quorl-0.1.0.dist-info"], metadata
    # The package finds the installed libraries through their quorl.pc; no
    # build tree, QUORL_LIB_DIR or LD_LIBRARY_PATH.
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUORL_LIB_DIR", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = str(site)
    env["PKG_CONFIG_PATH"] = str(prefix / "lib" / "pkgconfig")
    _expect_package_in(site, prefix, env, tmp_path)
    r = subprocess.run([sys.executable, "-m", "quorl", "--version"], capture_output=True,
                       text=True, env=env, cwd=str(tmp_path), timeout=30)
    assert r.returncode == 0 and r.stdout.strip() == "quorl 0.1.0", r.stdout + r.stderr
