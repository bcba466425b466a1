"""Helpers for the tests: unique shared-memory names and real child processes."""

import itertools
import os
import subprocess
import sys
import textwrap

import pytest

_counter = itertools.count()


def unique_name(tag="t"):
    return f"vktest_{tag}_{os.getpid()}_{next(_counter)}"


def unlink_quietly(name):
    try:
        os.unlink("/dev/shm/" + name.lstrip("/"))
    except FileNotFoundError:
        pass


def spawn(code, *args, **kwargs):
    """Starts `python -c code` with the module importable; args land in sys.argv[1:]."""
    source = "import sys, os, time, signal\nimport veskline_core as vc\n" + textwrap.dedent(code)
    return subprocess.Popen(
        [sys.executable, "-c", source, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


def run(code, *args, timeout=30):
    """Runs child code to completion and returns (returncode, stdout, stderr)."""
    proc = spawn(code, *args)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"child timed out\nstdout: {out}\nstderr: {err}")
    return proc.returncode, out, err


def wait_for_line(proc, expected, timeout=20):
    """Reads the child's stdout until a line equal to `expected` arrives."""
    import selectors
    import time

    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sel.select(timeout=max(0.0, deadline - time.monotonic())):
            line = proc.stdout.readline()
            if line == "":
                break
            if line.strip() == expected:
                return
    proc.kill()
    pytest.fail(f"child never printed {expected!r}; stderr: {proc.stderr.read()}")



_FS_IOC_GETFLAGS, _FS_IOC_SETFLAGS, _FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def make_foreign_file(name, uid=54321):
    """Makes /dev/shm/`name` as a file of another user that this process
    cannot remove, as a neighbour's file in the sticky /dev/shm is to a
    process that is not root (we are root: the file is made immutable).
    Skips the test where that cannot be done; remove it with
    remove_foreign_file()."""
    import array
    import fcntl
    import struct

    if os.geteuid() != 0:
        pytest.skip("making another user's file needs root")
    path = "/dev/shm/" + name
    with open(path, "w") as f:
        f.write("not yours\n")
    os.chown(path, uid, uid)
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = array.array("i", [0])
        fcntl.ioctl(fd, _FS_IOC_GETFLAGS, flags)
        fcntl.ioctl(fd, _FS_IOC_SETFLAGS, struct.pack("i", flags[0] | _FS_IMMUTABLE_FL))
    except OSError as error:
        os.close(fd)
        os.unlink(path)
        pytest.skip(f"cannot make a file immutable here: {error}")
    os.close(fd)
    return path


def remove_foreign_file(path):
    import array
    import fcntl
    import struct

    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return
    try:
        flags = array.array("i", [0])
        fcntl.ioctl(fd, _FS_IOC_GETFLAGS, flags)
        fcntl.ioctl(fd, _FS_IOC_SETFLAGS, struct.pack("i", flags[0] & ~_FS_IMMUTABLE_FL))
    finally:
        os.close(fd)
    os.unlink(path)
