"""Peak memory of the bridge for a 100 MiB request line.

Runs the long lines of tests/integration/test_long_line.py (which asserts a
bound on each) and two refusals whose error line must quote a 100 MiB
string, and prints each one's outcome and peak resident set (the child's
ru_maxrss). No bus is reached: the bridge is pointed at an address that
cannot be connected to.

    /usr/bin/python3 bench/long_line.py [build/notification-actions-linux]
"""
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if len(sys.argv) > 1:
    os.environ["BRIDGE_BINARY"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from test_long_line import LONG, LONG_LINES, MIB, run_measured  # noqa: E402

QUOTING = {
    "actions given as a 100 MiB string": [b'{"title":"T","body":"B","actions":"', (b"a", LONG), b'"}\n'],
    "unknown field with a 100 MiB name": [b'{"', (b"k", LONG), b'":1,"title":"T","body":"B","actions":["A"]}\n'],
}


def main():
    cases = {name: parts for name, (parts, _) in LONG_LINES.items()} | QUOTING
    for name, parts in cases.items():
        with tempfile.TemporaryDirectory() as directory:
            status, _, stderr, peak = run_measured(parts, Path(directory))
        print(f"{name:<36} status {status}  peak {peak / MIB:7.1f} MiB  error line {len(stderr):>11,} bytes",
              flush=True)


if __name__ == "__main__":
    main()
