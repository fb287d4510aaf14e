"""scripts/check-glibc, which holds the packaged programs to glibc 2.28:
it passes both of them and names each fault of the machine's own build,
whose glibc, libgcc and start-up files are Debian 12's."""

import subprocess

import pytest

from conftest import REPO_ROOT

CHECK = REPO_ROOT / "scripts" / "check-glibc"


@pytest.mark.parametrize("program, complaints", [
    ("build/prebuilt/linux-x64/notification-actions-linux", []),
    ("build/prebuilt/linux-arm64/notification-actions-linux", []),
    ("build/notification-actions-linux", [
        "needs GLIBC_2.35, newer than 2.28",
        "its start-up code passes no constructor function: glibc before 2.34 would run no constructor",
        "not stripped",
    ]),
], ids=["packaged-x64", "packaged-arm64", "machines-build"])
def test_check_glibc(program, complaints):
    assert (REPO_ROOT / program).is_file(), f"{program} is not built"
    result = subprocess.run([str(CHECK), program], cwd=REPO_ROOT, capture_output=True, text=True)
    lines = [line.split(": ", 2)[2] for line in result.stderr.splitlines()]
    assert result.returncode == (1 if complaints else 0), result.stderr
    assert len(lines) == len(complaints), lines
    assert all(line.startswith(complaint) for line, complaint in zip(lines, complaints)), lines
