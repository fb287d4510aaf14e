"""scripts/demo run by root through sudo, and by a user without root: the
build and the notification are the user's, on the user's own session bus.

The user is the system's unprivileged `nobody`, whose session bus is a
private bus with a mock notification server, in a runtime directory of
nobody's. The demo finds it where systemd keeps a user's bus,
/run/user/<uid>/bus: the run sees that path in a mount namespace of its own
(a tmpfs on /run/user with the directory bound onto /run/user/<uid>), so
the machine's /run/user is never touched. The demo builds in a copy of the
clone that belongs to nobody, as a user's own clone does."""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))

from bridge_process import WAIT  # noqa: E402
from conftest import NotificationServer  # noqa: E402
from private_bus import PrivateBus  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parents[2]
USER = "nobody"
# The build of the program alone, on a machine that other work keeps busy.
BUILD_TIME = 600

# Runs the rest of the command line with the user's runtime directory at
# /run/user/<uid>, seen by this run alone.
IN_OWN_RUN_USER = """set -e
mount -t tmpfs -o mode=755 nal-run-user /run/user
mkdir -m 700 "/run/user/$1"
mount --bind "$2" "/run/user/$1"
shift 2
exec "$@"
"""


def private_mounts_work():
    """Whether a mount namespace of our own can keep its mounts to itself:
    not inside a chroot whose root is no mount point (the release roots of
    scripts/debian-root are made one)."""
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    return probe.returncode == 0


pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not Path("/run/user").is_dir() or not private_mounts_work(),
                                reason="needs root (a mount namespace of its own, a run as another user) and /run/user")


@pytest.fixture(scope="module")
def user():
    return pwd.getpwnam(USER)


@pytest.fixture(scope="module")
def users_clone(user):
    """A copy of the clone without its build trees, owned by the user."""
    directory = Path(tempfile.mkdtemp(prefix="nal-demo-user-"))
    directory.chmod(0o755)
    clone = directory / "clone"
    shutil.copytree(REPO_ROOT, clone, symlinks=True,
                    ignore=shutil.ignore_patterns("build*", ".git", "node_modules", "__pycache__"))
    subprocess.run(["chown", "-R", f"{user.pw_uid}:{user.pw_gid}", str(clone)], check=True)
    yield clone
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def users_session(user):
    """The user's runtime directory, holding the session bus ("bus") with a
    mock notification server that offers actions."""
    runtime = Path(tempfile.mkdtemp(prefix="nal-runtime-"))
    os.chown(runtime, user.pw_uid, user.pw_gid)
    bus = PrivateBus(runtime, any_user=True)
    try:
        yield runtime, NotificationServer(bus)
    finally:
        bus.close()
        shutil.rmtree(runtime, ignore_errors=True)


def demo(clone, user, runtime, as_user, env):
    """Starts scripts/demo of the clone, as root with SUDO_USER or as the
    user, with the user's runtime directory in its place."""
    command = [str(clone / "scripts" / "demo")]
    if as_user:
        command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups", *command]
    return subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_OWN_RUN_USER, "sh",
         str(user.pw_uid), str(runtime), *command],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def plain_environment(**extra):
    """A login's environment without a session bus of its own."""
    return {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", **extra}


def shows_and_reports_a_press(process, server):
    """Waits for the demo's shown line, presses the first button through the
    server, and returns the demo's status and whole output."""
    lines = []
    for line in process.stdout:
        lines.append(line)
        if line.startswith('bridge: {"event":"shown"'):
            notification_id = int(line.split(":")[-1].rstrip("}\n"))
            server.emit("ActionInvoked", "us", [notification_id, "action-0"])
            break
    rest, errors = process.communicate(timeout=WAIT)
    return process.returncode, "".join(lines) + rest, errors


@pytest.mark.parametrize("through_sudo", [True, False], ids=["sudo", "user-without-root"])
def test_the_demo_shows_its_notification_on_the_users_session_bus(users_clone, user, users_session, tmp_path,
                                                                    through_sudo):
    runtime, server = users_session
    if through_sudo:
        env = plain_environment(HOME="/root", USER="root", SUDO_USER=USER,
                                SUDO_UID=str(user.pw_uid), SUDO_GID=str(user.pw_gid))
    else:
        # Nothing is missing: a sudo that the demo ran would fail it.
        fake = tmp_path / "bin"
        fake.mkdir()
        (fake / "sudo").write_text("#!/bin/sh\necho 'sudo was run' >&2\nexit 1\n")
        (fake / "sudo").chmod(0o755)
        tmp_path.chmod(0o755)
        env = plain_environment(HOME=user.pw_dir, USER=USER, PATH=f"{fake}:{plain_environment()['PATH']}")
    process = demo(users_clone, user, runtime, as_user=not through_sudo, env=env)
    try:
        status, output, errors = shows_and_reports_a_press(process, server)
    finally:
        if process.poll() is None:
            process.kill()
    assert status == 0, errors
    assert output.splitlines()[-3:] == [
        'bridge: {"event":"action","index":0}', 'bridge: {"event":"closed"}', "The bridge exited with status 0."], output
    assert "sudo was run" not in errors
    # The build's lines went to standard error, the demo's own alone to standard output.
    assert re.search(r"^\[\d+/\d+\] ", errors, re.M) and not re.search(r"^\[\d+/\d+\] ", output, re.M), output
    # The bridge was the user's, and so is everything the build made.
    assert server.calls() == ["GetCapabilities", "Notify", "CloseNotification"]
    owners = {(path.stat().st_uid, path.stat().st_gid) for path in (users_clone / "build").rglob("*")}
    assert owners == {(user.pw_uid, user.pw_gid)}
