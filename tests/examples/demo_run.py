"""One run of scripts/demo.py with a parent, read as its user reads it: the
announces on standard error, parsed as they come, and commands written to
the control pipe that they name. Shared by the chat tests on the machine
and in a release root."""

import json
import os
import re
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
DEMO = REPO_ROOT / "scripts" / "demo.py"
PYTHON = "/usr/bin/python3"
CANNOT_RUN = 77

HEADER = re.compile(r'^demo: (\S+) shows notification (\d+)(, updated)?, "(.*)"(?: \(progress (\d+) %\))?; (.*)$')
COMMAND = re.compile(r"^demo:   echo '(.*)' > (\S+)   (.*)$")
SCREENSHOT = re.compile(r"^demo: screenshot of notification (\d+): (\S+)$")

# The chat examples of both packages, run from bindings/: a path relative
# to where the demo starts must reach them.
CHATS = {
    "python": ([PYTHON, "python/examples/chat.py"], {"PYTHONPATH": str(REPO_ROOT / "bindings" / "python" / "src")}),
    "node": (["node", "node/examples/chat.mjs"], {}),
}
CHAT_DIRECTORY = REPO_ROOT / "bindings"


@dataclass
class Announce:
    notification_id: int
    updated: bool
    title: str
    progress: int | None
    waits: bool
    screenshot: Path | None
    # Made again for a notification that waited, once it is up.
    again: bool = False
    commands: dict = field(default_factory=dict)  # command -> what it does

    def buttons(self):
        """The labels of the buttons it names, in order, the reply button
        as "reply"."""
        return ["reply" if "the reply button" in meaning else re.fullmatch(r'presses "(.*)"', meaning).group(1)
                for meaning in self.commands.values() if meaning.startswith("presses")]


class DemoRun:
    """The demo with a command, started at once; `announces` grows as the
    demo prints them."""

    def __init__(self, options, command, cwd=REPO_ROOT, env=None, timeout=240, must_run=False):
        self.must_run = must_run
        self.lines, self.announces = [], []
        self.pipe = None
        self.deadline = time.monotonic() + timeout
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(
            [PYTHON, str(DEMO), *options, "--", *command], cwd=cwd, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8",
            env={**os.environ, "SERVERS_OUTPUT": str(REPO_ROOT / "build" / "demo"), **(env or {})})
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        screenshot, again = None, False
        for line in self.proc.stderr:
            line = line.rstrip("\n")
            with self.changed:
                self.lines.append(line)
                if shot := SCREENSHOT.match(line):
                    screenshot = REPO_ROOT / shot.group(2)
                elif re.fullmatch(r"demo: notification \d+ is up now", line):
                    again = True
                elif header := HEADER.match(line):
                    number, updated, title, progress, rest = header.group(2, 3, 4, 5, 6)
                    self.announces.append(Announce(int(number), bool(updated), title,
                                                   None if progress is None else int(progress),
                                                   rest.startswith("it waits"), screenshot, again))
                    screenshot, again = None, False
                elif (command := COMMAND.match(line)) and self.announces:
                    self.announces[-1].commands[command.group(1)] = command.group(3)
                    self.pipe = Path(command.group(2))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, predicate, what):
        """The first announce that satisfies `predicate`, once its commands
        are printed (the last one dismisses)."""
        with self.changed:
            while True:
                found = next((a for a in self.announces if predicate(a)
                              and any(c.startswith("dismiss ") for c in a.commands)), None)
                if found:
                    return found
                remaining = self.deadline - time.monotonic()
                if not self.reader.is_alive() and self.proc.wait() == CANNOT_RUN and not self.must_run:
                    pytest.skip("the demo's server cannot run here: " + " | ".join(self.lines[-3:]))
                assert remaining > 0 and self.reader.is_alive(), (
                    f"no announce of {what}; the demo said:\n" + "\n".join(self.lines))
                self.changed.wait(min(remaining, 1.0))

    def send(self, command):
        self.pipe.write_text(command + "\n", encoding="utf-8")

    def finish(self):
        """(exit status, standard output, standard error) once it ends."""
        try:
            out = self.proc.stdout.read()
            status = self.proc.wait(max(self.deadline - time.monotonic(), 1))
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        self.reader.join()
        return status, out, "\n".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def event_lines(stdout, name):
    """The events that a chat example printed for its notification `name`."""
    return [json.loads(line[len(name) + 1:]) for line in stdout.splitlines() if line.startswith(f"{name} {{")]


# What the download's notification is asked to show, state by state:
# (updated, progress, buttons).
DOWNLOAD_STATES = [(False, 0, ["Cancel"])] + [(True, progress, ["Cancel"]) for progress in (25, 50, 75, 100)] + [
    (True, None, ["Open", "Show in folder"])]


def run_chat(language, options, reply_text=None, must_run=False):
    """Runs a chat example under the demo: replies to the message once its
    update is announced (typing `reply_text` into the reply field, or with
    the reply button where it is None), then presses "Open" once the
    download is done. Returns (message id, download id, exit status,
    standard output, announces). A server that cannot start skips the test
    unless it `must_run`."""
    command, env = CHATS[language]
    demo = DemoRun(options, command, cwd=CHAT_DIRECTORY, env=env, must_run=must_run)
    try:
        message = demo.wait_for(lambda a: a.title == "Ana", "the message").notification_id
        update = demo.wait_for(lambda a: a.notification_id == message and a.updated and not a.waits,
                               "the message's update")
        if reply_text is None:
            assert update.commands.get(f"button {message} 1") == 'presses the reply button "Reply"', update
            demo.send(f"button {message} 1")
        else:
            assert update.commands.get(f"reply {message} TEXT", "").startswith('presses the reply button "Reply", '
                                                                              "types TEXT"), update
            demo.send(f"reply {message} {reply_text}")
        download = demo.wait_for(lambda a: a.title == "photos.zip downloaded" and not a.waits,
                                 "the finished download").notification_id
        demo.send(f"button {download} 0")
        status, out, _ = demo.finish()
    finally:
        demo.kill()
    return message, download, status, out, demo.announces


def check_chat(language, options, reply_text=None, must_run=False):
    """A chat example's run under the demo: the reply and the press arrive as
    the parent's events, and each state of each notification was announced
    once, with the buttons of that state."""
    message, download, status, out, announces = run_chat(language, options, reply_text, must_run)
    assert status == 0, out
    assert out.splitlines()[:2] == [f"message shown {message}", f"download shown {download}"], out
    [reply] = event_lines(out, "message")
    if reply_text is None:
        assert reply == {"event": "reply"}, out
    else:
        # Exactly the typed text; a server may add the activation token.
        assert {key: reply[key] for key in reply if key != "activation_token"} == {
            "event": "reply", "text": reply_text}, out
    assert event_lines(out, "download") == [{"event": "action", "index": 0, "label": "Open"}], out
    # Every Notify announced once, in order, naming the buttons it brought.
    states = [(a.updated, a.progress, a.buttons()) for a in announces if a.notification_id == download and not a.again]
    assert states == DOWNLOAD_STATES, announces
    labels = ["Mark as read", "reply"]
    assert [(a.updated, a.title, a.buttons()) for a in announces if a.notification_id == message and not a.again] == [
        (False, "Ana", labels), (True, "Ana (2 messages)", labels)], announces
    # Pictures of what the user acted on: the message as updated, and the
    # finished download, each in a file of its own.
    acted_on = [a for a in announces if (a.title, a.waits) in (("Ana (2 messages)", False),
                                                               ("photos.zip downloaded", False))]
    shots = [a.screenshot for a in acted_on]
    assert len(acted_on) == 2 and len(set(shots)) == 2, announces
    assert all(shot and shot.read_bytes().startswith(b"\x89PNG") for shot in shots), shots
