"""What one server's test module found, kept as build/servers/results/<name>.json
for scripts/server-matrix.

{"server": "dunst", "version": "1.9.0", "release": "Debian 12",
 "outcomes": {"test_default_action": "passed", ...},   # pytest's outcome per test
 "presses": {"0": "10/10", "1": "10/10"},               # right outcomes per button
 "buttons_shown": 4,                                    # of a request with four labels
 "notes": ["actions only in a menu"],
 "skipped": null,                                       # or why the server could not start
 "seconds": 42.0, "test_seconds": {"test_default_action": 1.2, ...}}
"""

import json
import time

from harness import OUTPUT, os_release


def release():
    """The running system as the matrix names it, e.g. "Debian 12"."""
    fields = os_release()
    return f"{fields.get('NAME', 'Linux').split()[0]} {fields.get('VERSION_ID', '')}".strip()


class Results:
    def __init__(self, driver):
        self._started = time.monotonic()
        self.data = {
            "server": driver.name,
            "version": "",
            # The system the server ran on: the matrix has a row per server
            # and release.
            "release": release(),
            "outcomes": {},
            "presses": {},
            "buttons_shown": None,
            # What the server tells of a notification with the application's
            # identity (a dict), or how it is known otherwise.
            "identity": None,
            # Whether a click came with an activation token: "yes", "no",
            # or None when not run.
            "activation_token": None,
            # What became of the reply button: "typed text arrived" where
            # the server has a reply field the driver types into, "plain
            # button" where it has none; None when not run.
            "reply": None,
            # What the server reports of a notification with an image, the
            # urgency critical and a category (a dict), "screenshot only"
            # where it cannot be asked, or None when not run.
            "recorded": None,
            "notes": list(driver.notes),
            "skipped": None,
            "seconds": None,
            "test_seconds": {},
        }

    def outcome(self, test, outcome, seconds):
        self.data["outcomes"][test] = outcome
        self.data["test_seconds"][test] = round(seconds, 2)

    def presses(self, index, right, of):
        self.data["presses"][str(index)] = f"{right}/{of}"

    def note(self, text):
        if text not in self.data["notes"]:
            self.data["notes"].append(text)

    def __setitem__(self, key, value):
        assert key in self.data, key
        self.data[key] = value

    def write(self):
        self.data["seconds"] = round(time.monotonic() - self._started, 1)
        path = OUTPUT / "results" / f"{self.data['server']}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(self.data, indent=1) + "\n")
