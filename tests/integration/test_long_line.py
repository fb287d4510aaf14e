"""A request line has no length limit, and the bridge holds it about once:
for a 100 MiB line its peak resident memory stays under 1.5 times the line
plus a few MiB, whichever part of the request is long."""

import os
import resource
import signal
import subprocess
import threading

import pytest

from conftest import BRIDGE_BINARY, UNREACHABLE_BUS, bridge_environment, unavailable

MIB = 1 << 20
LONG = 100 * MIB
BOUND = LONG * 3 // 2 + 8 * MIB


def instrumented(binary):
    # The sanitizers keep freed memory in quarantine and add shadow memory
    # of their own: such a build's peak says nothing about the bridge's.
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def stream(pipe, parts):
    """Writes (unit, count) parts and plain bytes without ever holding the
    whole line here, so this process stays small."""
    try:
        for part in parts:
            if isinstance(part, bytes):
                pipe.write(part)
                continue
            unit, count = part
            per_block = MIB // len(unit)
            block = unit * per_block
            for _ in range(count // per_block):
                pipe.write(block)
            pipe.write(unit * (count % per_block))
        pipe.close()
    except BrokenPipeError:
        pass


def run_measured(parts, output_dir, address_space=None):
    """Status, standard output and error, and peak RSS of one run. The peak
    is the child's ru_maxrss from wait4: the larger of the bridge's own
    high-water mark and this process's size when it forked, which is far
    below the bound, so the figure can only err high. (Popen.wait would
    reap the child without its usage, hence the files and wait4.)"""
    stdout_path, stderr_path = output_dir / "stdout", output_dir / "stderr"
    with open(stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
        bridge = subprocess.Popen([str(BRIDGE_BINARY)], stdin=subprocess.PIPE, stdout=stdout, stderr=stderr,
                                  env=bridge_environment(DBUS_SESSION_BUS_ADDRESS=UNREACHABLE_BUS),
                                  preexec_fn=address_space and (lambda: resource.setrlimit(
                                      resource.RLIMIT_AS, (address_space, address_space))))
    writer = threading.Thread(target=stream, args=(bridge.stdin, parts))
    writer.start()
    _, status, usage = os.wait4(bridge.pid, 0)
    bridge.returncode = os.waitstatus_to_exitcode(status)
    writer.join()
    return bridge.returncode, stdout_path.read_text(), stderr_path.read_text(), usage.ru_maxrss * 1024


# Each long line, as parts to stream, with the status and output it must give.
LONG_LINES = {
    "title": ([b'{"title":"', (b"t", LONG), b'","body":"B","actions":["A"]}\n'],
              (1, "", "notification title must contain between 1 and 1024 bytes\n")),
    "escaped-body": ([b'{"title":"T","body":"', (b"\\u00e9", LONG // 6), b'","actions":["A"]}\n'],
                     (1, "", "notification body exceeds 8192 bytes\n")),
    "labels": ([b'{"title":"T","body":"B","actions":[', (b'"a",', LONG // 4), b'"a"]}\n'],
               (1, "", "notification must contain between 1 and 4 actions\n")),
    "whitespace": ([b'{"title":"T",', (b" ", LONG), b'"body":"B","actions":["A"]}\n'],
                   (0, unavailable("session-bus-unavailable"), "")),
}


@pytest.mark.skipif(instrumented(BRIDGE_BINARY), reason="peak memory of a sanitizer build is the sanitizer's")
@pytest.mark.parametrize("parts, expected", LONG_LINES.values(), ids=LONG_LINES.keys())
def test_a_100_mib_line_peaks_under_one_and_a_half_times_its_length(parts, expected, tmp_path):
    status, stdout, stderr, peak = run_measured(parts, tmp_path)
    assert (status, stdout, stderr) == expected
    assert peak < BOUND, f"peak {peak / MIB:.1f} MiB, bound {BOUND / MIB:.1f} MiB"


@pytest.mark.skipif(instrumented(BRIDGE_BINARY), reason="the sanitizers reserve more address space than the limit")
def test_a_line_beyond_the_memory_it_may_have_ends_the_bridge_with_one_line(tmp_path):
    # Out of memory, the bridge can neither go on nor report an event: it
    # says so on one line and aborts, and its parent sees the signal.
    status, stdout, stderr, _ = run_measured([b'{"title":"', (b"t", LONG)], tmp_path, address_space=64 * MIB)
    assert (status, stdout, stderr) == (-signal.SIGABRT, "", "out of memory\n")
