"""scripts/demo running an application author's own parent on its virtual
desktop (dunst): the parent finds the bus and the bridge in its environment,
the demo saves a screenshot of each notification and says how to press each
button and does it when told, and the parent's exit status is the demo's."""

import json
import os
import re
import subprocess
import textwrap
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
DEMO = REPO_ROOT / "scripts" / "demo.py"
PYTHON = "/usr/bin/python3"
CANNOT_RUN = 77

# Shows a notification with the bridge the demo names, presses its second
# button through the demo as its user would, and ends with status 3 when the
# bridge reported exactly that.
PRESSING_PARENT = textwrap.dedent("""\
    import json, os, subprocess, sys
    bridge = subprocess.Popen([os.environ["NOTIFICATION_BRIDGE"]], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    bridge.stdin.write(json.dumps({"title": "T", "body": "B", "actions": ["Open", "Later"]}) + "\\n")
    bridge.stdin.flush()
    shown = json.loads(bridge.stdout.readline())
    print("shown", shown["notification_id"], flush=True)
    with open(os.environ["DEMO_PRESS"], "w") as pipe:
        pipe.write(f"button {shown['notification_id']} 1\\n")
    rest = bridge.stdout.read()
    print(rest, end="")
    sys.exit(3 if rest == '{"event":"action","index":1}\\n{"event":"closed"}\\n' else 1)
""")


def run_demo(*command, server="dunst", options=(), cwd=None):
    result = subprocess.run([PYTHON, str(DEMO), "--virtual", "--server", server, *options, "--", *command],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180, cwd=cwd,
                            env={**os.environ, "SERVERS_OUTPUT": str(REPO_ROOT / "build" / "demo")})
    if result.returncode == CANNOT_RUN:
        pytest.skip(f"the demo's server cannot run here: {result.stderr.strip()}")
    return result


def test_a_parent_presses_a_button_through_the_demo():
    result = run_demo(PYTHON, "-c", PRESSING_PARENT)
    assert result.returncode == 3, result.stderr
    # The parent's lines alone: the demo's own (and its installer's) go to standard error.
    first = re.fullmatch(r"shown (\d+)\n", result.stdout.splitlines(keepends=True)[0])
    assert first, f"stdout {result.stdout!r}, stderr {result.stderr!r}"
    notification_id = first.group(1)
    assert result.stdout.splitlines()[1:] == ['{"event":"action","index":1}', '{"event":"closed"}']
    # What the demo told its user, for each button, the click and a dismissal.
    told = re.findall(r"^demo:   echo '(.*)' > (\S+)   (.*)$", result.stderr, re.M)
    assert [(command, meaning) for command, _, meaning in told] == [
        (f"button {notification_id} 0", 'presses "Open"'),
        (f"button {notification_id} 1", 'presses "Later"'),
        (f"click {notification_id}", "clicks the notification itself"),
        (f"dismiss {notification_id}", "closes it as its user does"),
    ]
    pipe = Path(told[0][1])
    assert f"done: button {notification_id} 1" in result.stderr
    # A screenshot of the notification, taken before the press.
    screenshot = REPO_ROOT / "build" / "demo" / "1-dunst.png"
    assert f"demo: screenshot of notification {notification_id}: build/demo/1-dunst.png\n" in result.stderr
    assert screenshot.read_bytes().startswith(b"\x89PNG")
    # Everything the demo started is gone with its directory.
    assert not pipe.parent.exists()
    assert result.stderr.rstrip().endswith("Stopped dunst, its display and its bus.")


@pytest.mark.parametrize("script, status", [
    ("exit 5", 5),
    ('[ "$NOTIFICATION_BRIDGE" = "$BRIDGE_BINARY" ] && [ -x "$BRIDGE_BINARY" ] && '
     '[ -p "$DEMO_PRESS" ] && [ -n "$DISPLAY" ] && '
     '[ "$(notification-actions-linux --version | cut -d" " -f1)" = notification-actions-linux ] && '
     'printf "%s\\n" \'{"title":"T","body":"B","actions":["A"]}\' | "$NOTIFICATION_BRIDGE" | '
     'grep -q \'^{"event":"shown"\' && exit 7', 7),
    ("kill -TERM $$", 128 + 15),
], ids=["status", "environment", "signal"])
def test_the_commands_status_is_the_demos(script, status):
    result = run_demo("sh", "-c", script)
    assert result.returncode == status, result.stderr


BUILT = os.environ.get("BRIDGE_BINARY") or str(REPO_ROOT / "build" / "notification-actions-linux")


@pytest.mark.parametrize("options, bridge", [
    ([], BUILT),
    # Relative to where the demo was started.
    (["--bridge", "./own-bridge"], "{directory}/own-bridge"),
    # None: the parent's package finds its own program.
    (["--bridge", "package"], "unset unset"),
], ids=["build-tree", "path", "package"])
def test_the_command_runs_where_started_with_the_bridge_chosen(tmp_path, options, bridge):
    (tmp_path / "own-bridge").symlink_to(BUILT)
    result = run_demo("sh", "-c", 'echo "$PWD"; echo "${NOTIFICATION_BRIDGE-unset} ${BRIDGE_BINARY-unset}"',
                      options=options, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    expected = bridge if bridge.startswith("unset") else f"{bridge} {bridge}"
    assert result.stdout.splitlines() == [str(tmp_path), expected.format(directory=tmp_path)]


@pytest.mark.parametrize("document, marker", [
    ("docs/servers.md", "server-matrix"),  # the matrix, a row per server and release
    ("README.md", "servers"),  # the README's short table, a row per server
])
def test_every_server_of_the_tables_is_a_name_the_demo_takes(document, marker):
    table = (REPO_ROOT / document).read_text().split(f"<!-- {marker} -->")[1].split(f"<!-- /{marker} -->")[0]
    rows = set(re.findall(r"^\| ([a-z0-9-]+) \|", table, re.M))
    # In a process of its own: the demo's module sets up its environment.
    listing = subprocess.run(
        [PYTHON, "-c", "import json, demo\n"
                       "print(json.dumps({name: demo.driver_class(short).name "
                       "for name, short in demo.server_names().items()}))"],
        cwd=DEMO.parent, capture_output=True, text=True, check=True, timeout=60).stdout
    drivers = json.loads(listing)
    # Each table name picks the server of that row; the short names of before stay.
    assert {row: drivers.get(row) for row in rows} == {row: row for row in rows}
    # ... and the table has a row for every server the demo can run.
    assert rows == set(drivers.values())
    assert {short: drivers[short] for short in ("gnome", "kde", "lxqt")} == {
        "gnome": "gnome-shell", "kde": "plasmashell", "lxqt": "lxqt-notificationd"}


def readme_block(intro):
    """The indented code block after the README's line `intro`."""
    lines = (REPO_ROOT / "README.md").read_text().split(f"\n{intro}\n\n", 1)[1].splitlines()
    block = []
    for line in lines:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return textwrap.dedent("\n".join(block)).strip() + "\n"


@pytest.mark.parametrize("command", [
    ["bash", "-c", readme_block("Shell (bash; `setsid` gives the bridge a session of its own):")],
    [PYTHON, "-c", readme_block("Python 3.9 or later:")],
], ids=["shell", "python"])
def test_the_readmes_short_parents_report_the_first_button(command):
    demo = subprocess.Popen([PYTHON, str(DEMO), "--virtual", "--server", "dunst", "--", *command],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "SERVERS_OUTPUT": str(REPO_ROOT / "build" / "demo")})
    try:
        # Pressed from outside, as the demo tells its user, once it is shown.
        for line in demo.stderr:
            press = re.match(r"^demo:   (echo '(button \d+ 0)' > (\S+))   presses", line)
            if press:
                Path(press.group(3)).write_text(press.group(2) + "\n")
                break
        out, errors = demo.communicate(timeout=120)
    finally:
        if demo.poll() is None:
            demo.kill()
    if demo.returncode == CANNOT_RUN:
        pytest.skip(f"the demo's server cannot run here: {errors.strip()}")
    assert (demo.returncode, out) == (0, "open the log\n"), errors
