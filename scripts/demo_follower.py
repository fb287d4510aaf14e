"""Follows what a notification server shows while an author's parent runs
under scripts/demo, and acts on it as the server's user would.

demo.py starts one `Follower` beside the parent, on the machine or inside a
release root. For every Notify that the server answers (a new notification
or an update) it announces the state once: a screenshot, the id, and a
command per button, the reply button included. Commands come one a line
through a named pipe ("button ID INDEX", "reply ID TEXT", "click ID",
"dismiss ID"); each waits until its notification is on screen.
"""

import os
import select
import shlex
import threading
from dataclasses import dataclass, field

REPLY_KEY = "inline-reply"
# How often the bus monitor is read for new calls and closures.
STEP = 0.2


@dataclass
class State:
    """One Notify call that the server answered: what it was asked to show."""
    number: int  # 1 for the first Notify of the run, then in order
    notification_id: int
    summary: str
    actions: list  # the flat list of keys and labels, as sent
    hints: dict
    update: bool

    def buttons(self):
        """(index, key, label) of each button in the request's order: the
        actions, then the reply button; the default action has none."""
        pairs = zip(self.actions[0::2], self.actions[1::2])
        return [(index, key, label) for index, (key, label) in enumerate(
            (key, label) for key, label in pairs if key != "default")]

    def is_reply(self, index):
        return any(i == index and key == REPLY_KEY for i, key, _ in self.buttons())


@dataclass
class Command:
    words: list
    notification_id: int
    told_waiting: bool = field(default=False)

    def __str__(self):
        return " ".join(self.words)


def parse_command(line):
    """The command of a line, or a message saying why it is none. TEXT, the
    rest of a reply line, is kept exactly, inner spaces included."""
    verb, _, rest = line.partition(" ")
    usage = "button ID INDEX, reply ID TEXT, click ID or dismiss ID"
    if verb == "reply":
        number, _, text = rest.partition(" ")
        words = [verb, number, text]
        valid = number.isdigit() and text != ""
    else:
        words = line.split()
        valid = (len(words) == 3 and words[0] == "button" and words[1].isdigit() and words[2].isdigit()) or (
            len(words) == 2 and words[0] in ("click", "dismiss") and words[1].isdigit())
    if not valid:
        return f"not understood: {line!r} ({usage})"
    return Command(words, int(words[1]))


class Follower(threading.Thread):
    """Announces each state the server is asked to show and carries out the
    commands of the pipe `control`. `shown_control` is that pipe's path as
    the user reaches it (outside a release root, where the demo runs in
    one); `note` prints one of the demo's lines."""

    def __init__(self, driver, desktop, control, output, note, shown_control=None, relative_to=None):
        super().__init__(daemon=True)
        self.driver, self.desktop, self.control, self.note = driver, desktop, control, note
        self.pipe = shlex.quote(str(shown_control or control))
        self.output, self.relative_to = output, relative_to
        self.stopping = threading.Event()
        self.states = []
        self.answered = set()
        self.order = []  # ids, in the order they were first shown
        self.closed = set()
        self.announced = set()  # ids announced while on screen
        self.waiting = set()
        self.commands = []
        # A server that draws each notification as a popup without an id:
        # the demo acts on the oldest popup alone, the others wait.
        self.one_at_a_time = hasattr(driver, "popup_windows")
        if self.one_at_a_time:
            driver.several_popups = True
        self.reply_field = self.server_has_reply_field()
        # The pictures of an earlier command would pass for this one's.
        for old in output.glob("[0-9]*-*.png"):
            old.unlink()

    def server_has_reply_field(self):
        """Whether the server draws a reply field (capability "inline-reply")
        that the driver can type into."""
        from driver import Driver

        if type(self.driver).send_reply is Driver.send_reply:
            return False
        connection = self.desktop.bus.connect()
        try:
            server = connection.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
            return REPLY_KEY in server.GetCapabilities(dbus_interface="org.freedesktop.Notifications")
        finally:
            connection.close()

    # --- Following the bus ---------------------------------------------------

    def follow(self):
        """Reads the calls and closures that are new on the bus, and
        announces what can be announced now."""
        messages = self.desktop.bus.monitor.snapshot()
        calls = {(m["sender"], m["serial"]): m["args"] for m in messages
                 if m["type"] == "method_call" and m["member"] == "Notify"}
        fresh = []
        for m in messages:
            key = (m["destination"], m["reply_serial"]) if m["type"] == "method_return" else None
            if key in calls and key not in self.answered:
                self.answered.add(key)
                args, notification_id = calls[key], int(m["args"][0])
                update = notification_id in self.order
                if not update:
                    self.order.append(notification_id)
                fresh.append(State(len(self.states) + 1, notification_id, str(args[3]),
                                   [str(a) for a in args[5]], dict(args[6]), update))
                self.states.append(fresh[-1])
            elif m["type"] == "signal" and m["member"] == "NotificationClosed":
                self.closed.add(int(m["args"][0]))
        for state in fresh:
            self.announce(state)
        for notification_id in sorted(self.waiting, key=self.order.index):
            if notification_id in self.closed:
                self.waiting.discard(notification_id)
            elif self.is_up(notification_id):
                self.waiting.discard(notification_id)
                self.note(f"notification {notification_id} is up now")
                self.announce(self.latest(notification_id))

    def latest(self, notification_id):
        return next(s for s in reversed(self.states) if s.notification_id == notification_id)

    def live(self):
        return [n for n in self.order if n not in self.closed]

    def is_up(self, notification_id):
        """Whether the notification can be photographed and pressed now: on
        a server of popups without ids, when it is the oldest one shown and
        no popup of a closed one lingers."""
        if not self.one_at_a_time:
            return True
        live = self.live()
        return bool(live) and live[0] == notification_id and len(self.driver.popup_windows()) <= len(live)

    # --- Announcing ----------------------------------------------------------

    def announce(self, state):
        notification_id = state.notification_id
        what = f'notification {notification_id}{", updated" if state.update else ""}, "{state.summary}"'
        if "value" in state.hints:
            what += f" (progress {state.hints['value']} %)"
        if notification_id in self.closed:
            self.note(f"{self.driver.name} was asked to show {what}, gone before it could be photographed")
            return
        if not self.is_up(notification_id):
            first = self.live()[0]
            before = f"notification {first}" if first != notification_id else "the popup of a closed one"
            self.waiting.add(notification_id)
            self.note(f"{self.driver.name} shows {what}; it waits until {before} is gone (the demo acts on one "
                      f"popup at a time), and so do these commands for it, from another terminal:")
        else:
            self.waiting.discard(notification_id)
            self.picture(state)
            self.announced.add(notification_id)
            self.note(f"{self.driver.name} shows {what}; to act on it as its user, from another terminal:")
        self.tell_commands(state)

    def tell_commands(self, state):
        n = state.notification_id
        undrawn = self.driver.undrawn_actions if len(state.buttons()) == 2 else frozenset()
        for index, key, label in state.buttons():
            if key == REPLY_KEY and self.reply_field:
                self.tell(f"reply {n} TEXT", f'presses the reply button "{label}", types TEXT into its field '
                                               f"and sends it")
            elif key == REPLY_KEY:
                self.tell(f"button {n} {index}", f'presses the reply button "{label}"')
            elif index in undrawn:
                self.note(f'  ("{label}" has no button on {self.driver.name})')
            else:
                self.tell(f"button {n} {index}", f'presses "{label}"')
        self.tell(f"click {n}", "clicks the notification itself")
        self.tell(f"dismiss {n}", "closes it as its user does")
        if "value" in state.hints and self.driver.progress_as_gauge:
            self.note(f"  ({self.driver.name} draws a notification with progress as a bare gauge: "
                      f"its buttons come back once the progress is removed)")

    def tell(self, command, meaning):
        self.note(f"  echo {shlex.quote(command)} > {self.pipe}   {meaning}")

    def picture(self, state):
        """Saves a screenshot of the state, unless it is already out of
        date or gone; says where, or why not."""
        n = state.notification_id
        path = self.output / f"{state.number}-{self.driver.name}.png"
        try:
            self.driver.redrawn(n)
            if "value" in state.hints and self.driver.progress_as_gauge:
                from harness import wait_until

                wait_until(lambda: self.driver.is_shown(n), f"notification {n}")
            else:
                self.driver.wait_shown(n)
            if self.latest(n) is not state:
                self.note(f"no screenshot of notification {n}: updated again before the picture was taken")
                return
            self.driver.screenshot(path)
        except Exception as error:  # gone before it could be taken; the parent runs on
            self.note(f"no screenshot of notification {n}: {error}")
            return
        shown = path.relative_to(self.relative_to) if self.relative_to else path
        self.note(f"screenshot of notification {n}: {shown}")

    # --- Acting --------------------------------------------------------------

    def run(self):
        # Read and write: the pipe never reads as ended between writers.
        fd = os.open(self.control, os.O_RDWR | os.O_NONBLOCK)
        pending = b""
        try:
            while not self.stopping.is_set():
                self.follow()
                ready, _, _ = select.select([fd], [], [], STEP)
                if ready:
                    pending += os.read(fd, 65536)
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        text = line.decode(errors="replace").rstrip("\r")
                        if text.strip():
                            self.take(text)
                    self.follow()  # before acting on what it shows
                self.carry_out()
        finally:
            os.close(fd)

    def take(self, line):
        command = parse_command(line.strip() if not line.startswith("reply ") else line)
        if isinstance(command, str):
            self.note(command)
        else:
            self.commands.append(command)

    def carry_out(self):
        """Carries out, in order, the commands whose notification is on
        screen and announced; the others wait, said once."""
        for command in list(self.commands):
            n = command.notification_id
            if n in self.closed:
                self.commands.remove(command)
                self.note(f"could not {command}: notification {n} is gone")
            elif n in self.announced and n not in self.waiting and self.is_up(n):
                self.commands.remove(command)
                self.act(command)
            elif n in self.order and not command.told_waiting:
                command.told_waiting = True
                self.note(f"{command} waits until notification {n} is on screen")

    def act(self, command):
        n, driver = command.notification_id, self.driver
        try:
            driver.redrawn(n)  # another popup may have gone since it was read
            driver.wait_shown(n)
            match command.words:
                case ["button", _, index] if self.latest(n).is_reply(int(index)):
                    driver.press_reply(n, int(index))
                case ["button", _, index]:
                    driver.press_button(n, int(index))
                case ["reply", _, text]:
                    labels = sum(1 for _, key, _ in self.latest(n).buttons() if key != REPLY_KEY)
                    cannot = driver.send_reply(n, labels, text)
                    if cannot:
                        self.note(f"could not reply to {n}: {cannot}")
                        return
                case ["click", _]:
                    driver.press_default(n)
                case ["dismiss", _]:
                    driver.close_by_server(n)
            self.note(f"done: {command}")
        except Exception as error:  # a driver's wait or press that failed; the parent runs on
            self.note(f"could not {command}: {error}")

    def stop(self):
        self.stopping.set()
        self.join()
