"""Shared fixtures of the black-box tests: the built binaries and a pinned environment."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TAR = os.environ.get("TAR_BIN", str(ROOT / "build" / "tar"))
VELIN = os.environ.get("VELIN_BIN", str(ROOT / "build" / "velin"))

# Every run sees the same clock zone, locale and umask, so listings are stable.
BASE_ENV = {
    "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
    "TZ": "UTC",
    "LC_ALL": "C",
    "HOME": os.environ.get("HOME", "/tmp"),
}
os.umask(0o022)


def run(argv, cwd=None, input=None, env=None, timeout=60):
    """Runs a command with the pinned environment; returns the CompletedProcess (bytes)."""
    full_env = dict(BASE_ENV)
    if env:
        full_env.update(env)
    return subprocess.run(argv, cwd=cwd, input=input, env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def tar(*args, **kw):
    """Runs the built archiver."""
    return run([TAR, *map(str, args)], **kw)


def velin(*args, **kw):
    """Runs the built remote tape server."""
    return run([VELIN, *map(str, args)], **kw)


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A fresh directory that is also the current one."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
