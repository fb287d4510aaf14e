"""The demo's servers that live in a release root (scripts/debian-root),
seen from the machine: demo.py starts the server's desktop inside the root,
and runs the author's parent here against that desktop's bus and display.

The root's run has a /tmp of its own; here it is a directory of the machine
(`debian-root ... run --tmp DIR`), so the bus socket and the control pipe
that the desktop makes there are reachable from outside under DIR. The X
display is reached by its abstract socket, which belongs to the network
namespace that the root's run shares with the machine.

The desktop side says where it is with one line on its standard output,
"desktop " and a JSON object, and stops when its standard input ends.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
DEBIAN_ROOT = REPO_ROOT / "scripts" / "debian-root"
# Inside the root the clone is /src, and python3 is Debian's.
ROOT_DEMO = ["/usr/bin/python3", "/src/scripts/demo.py"]
READY = "desktop "


def as_root():
    """sudo, unless the demo runs as root: making and entering a root need
    it, the parent does not."""
    return [] if os.geteuid() == 0 else ["sudo"]


def in_root_command(release, demo_args, tmp=None):
    """The command that runs demo.py with `demo_args` in the release's root."""
    options = ["--tmp", str(tmp)] if tmp else []
    return [*as_root(), str(DEBIAN_ROOT), str(release), "run", *options, *ROOT_DEMO, *demo_args]


def run_in_root(release, demo_args):
    """Runs the demo wholly in the root (its own request, its bridge the
    build tree's, seen at /src); returns its exit status."""
    return subprocess.run(in_root_command(release, demo_args)).returncode


def ready_line(bus_socket, display, control):
    """The desktop side's line: where its bus socket, display and control
    pipe are (paths inside the root's /tmp)."""
    return READY + json.dumps({"bus_socket": str(bus_socket), "display": display, "control": str(control)})


def outside(path, tmp):
    """A path under the root's /tmp, as the machine sees it."""
    return Path(tmp) / Path(path).relative_to("/tmp")


@contextmanager
def desktop_in_root(release, server, note):
    """Starts the server's desktop in the release root; yields (where, status):
    where is a dict of the bus socket, display and control pipe as the
    machine reaches them, or None when the desktop did not start, with the
    desktop side's exit status. Stops the desktop at the end."""
    tmp = Path(tempfile.mkdtemp(prefix="nal-demo-root-"))
    # As the root's own /tmp would be: the server may run as another user.
    tmp.chmod(0o1777)
    owner = f"{os.getuid()}:{os.getgid()}"
    command = in_root_command(release, ["--serve", "--server", server, "--outside-tmp", str(tmp),
                                        "--owner", owner], tmp)
    note(f"starting {server} in the Debian {release} release root (scripts/debian-root {release}; "
         f"made on first use, which takes a while)")
    side = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        where = None
        for line in side.stdout:
            if line.startswith(READY):
                found = json.loads(line[len(READY):])
                where = {"bus_socket": outside(found["bus_socket"], tmp), "display": found["display"],
                         "control": outside(found["control"], tmp)}
                break
            # What the root's making printed on standard output.
            print(line, end="", file=sys.stderr, flush=True)
        yield where, (side.wait() if where is None else None)
    finally:
        side.stdin.close()
        side.wait()
        side.stdout.close()
        shutil.rmtree(tmp, ignore_errors=True)


def empty_tmp():
    """Removes what the desktop left in the root's /tmp (an X server's
    socket directory), which is a directory of the machine's here."""
    for entry in Path("/tmp").iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry, ignore_errors=True)
        else:
            entry.unlink(missing_ok=True)


def hand_over(paths, owner):
    """Gives what the desktop side made as root to the user who runs the
    demo (its screenshots, its control pipe)."""
    uid, gid = (int(n) for n in owner.split(":"))
    for path in paths:
        for item in [path, *(path.rglob("*") if path.is_dir() else [])]:
            os.chown(item, uid, gid, follow_symlinks=False)
