"""The bridge as a process: its request line, error line, exit status and
standard descriptors, seen from a parent. No run here reaches a bus: the bus
address given cannot be reached."""

import json
import re
from pathlib import Path

import pytest

from conftest import REQUEST, UNREACHABLE_BUS, bridge_environment, unavailable

NO_BUS = unavailable("session-bus-unavailable")

# The members after the identity's in the unknown-field message.
CARRIED_MEMBERS = (", `progress`, `image`, `sound`, `sound_file`, `silent`, `category`, `transient`, `resident`, "
                   "`timeout_ms`, `without_actions`")


def run(start_bridge, stdin, args=(), address=UNREACHABLE_BUS, close_fds_at_start=()):
    bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=address), args, close_fds_at_start)
    if 0 not in close_fds_at_start:
        bridge.write(stdin)
    bridge.close_stdin()
    status = bridge.finish()
    return status, bridge.stdout, bridge.stderr


@pytest.mark.parametrize("stdin, error", [
    (b"", "notification request was not provided"),
    (b"\n", "invalid notification request: EOF while parsing a value at line 1 column 0"),
    (b"\xff\n" + REQUEST.encode(), "failed to read notification request: stream did not contain valid UTF-8"),
    (b"{\"title\":\"\",\"body\":\"B\",\"actions\":[\"A\"]}\n",
     "notification title must contain between 1 and 1024 bytes"),
    (b"{\"title\":\"T\",\"body\":\"B\",\"actions\":[]}\n", "notification must contain between 1 and 4 actions"),
    # Far longer than one read: the line is collected whole.
    (b"{\"title\":\"T\",\"body\":\"" + b"x" * 50000 + b"\",\"actions\":[\"A\"]}\n",
     "notification body exceeds 8192 bytes"),
    # A key that holds a control character is echoed escaped: a parent
    # that logs standard error still gets one line, and no forged one.
    (b'{"ti\\ntle":"T","body":"B","actions":["A"]}\n',
     "invalid notification request: unknown field `ti\\ntle`, expected one of `title`, `body`, `actions`, "
     "`app_name`, `app_icon`, `desktop_entry`, `urgency`, `activation_token`, `reply`" + CARRIED_MEMBERS +
     " at line 1 column 10"),
    (b'{"title":"T","\\u001b[31mbody":"B","actions":["A"]}\n',
     "invalid notification request: unknown field `\\u{1b}[31mbody`, expected one of `title`, `body`, `actions`, "
     "`app_name`, `app_icon`, `desktop_entry`, `urgency`, `activation_token`, `reply`" + CARRIED_MEMBERS +
     " at line 1 column 29"),
    # The identity members are refused before any bus is looked for.
    (b'{"title":"T","body":"B","actions":["A"],"app_name":""}\n',
     "notification app_name must contain between 1 and 256 bytes"),
    (b'{"title":"T","body":"B","actions":["A"],"app_icon":"' + b"i" * 1025 + b'"}\n',
     "notification app_icon must contain between 1 and 1024 bytes"),
    (b'{"title":"T","body":"B","actions":["A"],"desktop_entry":"mail app"}\n',
     "notification desktop_entry must contain between 1 and 255 bytes of letters, digits, '-', '_' and '.'"),
    (b'{"title":"T","body":"B","actions":["A"],"urgency":"urgent"}\n',
     "notification urgency must be one of low, normal, critical"),
    (b'{"title":"T","body":"B","actions":["A"],"urgency":2}\n',
     "invalid notification request: invalid type: integer `2`, expected a string at line 1 column 51"),
    # Only the first failing check is reported.
    (b'{"title":"T","body":"B","actions":[""],"urgency":"urgent"}\n',
     "notification action text must contain between 1 and 256 bytes"),
    # So are the members that a notification carries, each by its own rule.
    (b'{"title":"T","body":"B","actions":["A"],"progress":101}\n', "notification progress must be between 0 and 100"),
    (b'{"title":"T","body":"B","actions":["A"],"progress":-1}\n', "notification progress must be between 0 and 100"),
    (b'{"title":"T","body":"B","actions":["A"],"progress":12.5}\n',
     "invalid notification request: invalid type: floating point `12.5`, expected an integer at line 1 column 55"),
    (b'{"title":"T","body":"B","actions":["A"],"image":"cat.png"}\n',
     "notification image must be an absolute path or a file:// URI of at most 1024 bytes"),
    (b'{"title":"T","body":"B","actions":["A"],"sound":""}\n',
     "notification sound must contain between 1 and 1024 bytes"),
    (b'{"title":"T","body":"B","actions":["A"],"sound_file":"bell.oga"}\n',
     "notification sound_file must be an absolute path of at most 1024 bytes"),
    (b'{"title":"T","body":"B","actions":["A"],"silent":"yes"}\n',
     'invalid notification request: invalid type: string "yes", expected a boolean at line 1 column 54'),
    (b'{"title":"T","body":"B","actions":["A"],"category":"im/received"}\n',
     "notification category must contain between 1 and 64 bytes of letters, digits, '-', '_' and '.'"),
    (b'{"title":"T","body":"B","actions":["A"],"timeout_ms":0}\n',
     "notification timeout_ms must be -1 or between 1 and 2147483647"),
    (b'{"title":"T","body":"B","actions":["A"],"timeout_ms":2147483648}\n',
     "notification timeout_ms must be -1 or between 1 and 2147483647"),
    (b'{"title":"T","body":"B","actions":["A"],"without_actions":"hide"}\n',
     "notification without_actions must be one of unavailable, show"),
    # Line breaks beyond LF and CR, which Python's splitlines() and other
    # line readers split at, are escaped the same way.
    (b'{"title":"T","ti\xe2\x80\xa8tle":"B","actions":["A"]}\n',
     "invalid notification request: unknown field `ti\\u{2028}tle`, expected one of `title`, `body`, `actions`, "
     "`app_name`, `app_icon`, `desktop_entry`, `urgency`, `activation_token`, `reply`" + CARRIED_MEMBERS +
     " at line 1 column 23"),
    (b'{"title":"T","x\\u2029\\u0085":"B","actions":["A"]}\n',
     "invalid notification request: unknown field `x\\u{2029}\\u{85}`, expected one of `title`, `body`, `actions`, "
     "`app_name`, `app_icon`, `desktop_entry`, `urgency`, `activation_token`, `reply`" + CARRIED_MEMBERS +
     " at line 1 column 28"),
], ids=["empty", "empty-line", "invalid-utf8", "empty-title", "no-actions", "long-body", "key-with-newline",
        "key-with-escape", "empty-app-name", "long-app-icon", "desktop-entry-with-space", "unknown-urgency",
        "urgency-number", "label-before-urgency",
        "progress-above-100", "negative-progress", "fractional-progress", "relative-image", "empty-sound",
        "relative-sound-file", "silent-string", "category-with-slash", "timeout-zero", "timeout-past-int32",
        "unknown-without-actions",
        "key-with-line-separator", "key-with-paragraph-separator-and-next-line"])
def test_a_bad_request_fails_with_one_error_line(start_bridge, stdin, error):
    status, stdout, stderr = run(start_bridge, stdin)
    assert (status, stdout, stderr) == (1, "", error + "\n")
    assert len(stderr.splitlines()) == 1


@pytest.mark.parametrize("members, error", [
    ('"activation_token":"yes"',
     'invalid notification request: invalid type: string "yes", expected a boolean at line 1 column 64'),
    ('"reply":{"text":"x"}',
     "invalid notification request: unknown field `text`, expected one of `label`, `placeholder`, `submit`"
     " at line 1 column 55"),
    ('"reply":{}', "invalid notification request: missing field `label` at line 1 column 50"),
    ('"reply":"Reply"', 'invalid notification request: invalid type: string "Reply", expected struct ReplyRequest'
     " at line 1 column 55"),
    ('"reply":{"label":""}', "notification reply label must contain between 1 and 256 bytes"),
    ('"reply":{"label":"R","placeholder":"' + "p" * 257 + '"}',
     "notification reply placeholder must contain between 1 and 256 bytes"),
    ('"reply":{"label":"R","submit":""}', "notification reply submit must contain between 1 and 256 bytes"),
], ids=["token-not-boolean", "reply-unknown-member", "reply-without-label", "reply-not-object", "empty-reply-label",
        "long-placeholder", "empty-submit"])
def test_the_chat_members_are_refused_before_the_bus(start_bridge, members, error):
    stdin = '{"title":"T","body":"B","actions":["A"],' + members + "}\n"
    assert run(start_bridge, stdin.encode()) == (1, "", error + "\n")


@pytest.mark.parametrize("actions, error", [
    ([], "notification must contain between 1 and 4 actions"),
    (["A", "B", "C", "D", "E"], "notification must contain between 0 and 4 actions"),
], ids=["none-without-reply", "five-with-reply"])
def test_a_reply_lets_the_actions_be_none(start_bridge, actions, error):
    reply = ',"reply":{"label":"R"}' if len(actions) == 5 else ""
    stdin = '{"title":"T","body":"B","actions":' + json.dumps(actions) + reply + "}\n"
    assert run(start_bridge, stdin.encode()) == (1, "", error + "\n")
    # The same request with a reply and no actions gets as far as the bus.
    valid = '{"title":"T","body":"B","actions":[],"reply":{"label":"R"}}\n'
    assert run(start_bridge, valid.encode()) == (0, NO_BUS, "")


@pytest.mark.parametrize("address", [UNREACHABLE_BUS, "this is not a bus address", "unix:"])
@pytest.mark.parametrize("stdin", [REQUEST, REQUEST.rstrip("\n"), REQUEST.replace("\n", "\r\n")],
                         ids=["lf", "no-terminator", "crlf"])
def test_without_a_session_bus_the_bridge_reports_it_unavailable(start_bridge, stdin, address):
    assert run(start_bridge, stdin.encode(), address=address) == (0, NO_BUS, "")


@pytest.mark.parametrize("args", [
    ["--help", "-v", "close", REQUEST], ["--version", "--version"], ["--help", ""], ["-h"], ["--Version"],
    ["--version="], ["help"], [""],
])
@pytest.mark.parametrize("stdin, expected", [
    (b"", (1, "", "notification request was not provided\n")),
    (REQUEST.encode(), (0, NO_BUS, "")),
], ids=["empty", "valid"])
def test_other_arguments_change_nothing(start_bridge, stdin, expected, args):
    assert run(start_bridge, stdin, args=args) == expected


def project_version():
    cmake = (Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"^project\(notification-actions-linux VERSION ([0-9.]+)", cmake, re.M).group(1)


@pytest.mark.parametrize("argument", ["--help", "--version"])
def test_a_lone_help_or_version_answers_without_reading_stdin(start_bridge, argument):
    # Standard input holds a request and stays open: a bridge that read it
    # would report the unreachable bus, or wait for more. The request is in
    # the pipe before the bridge starts: written after, it could meet a
    # bridge already gone (a broken pipe), and would not be there to ignore.
    bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=UNREACHABLE_BUS), [argument],
                          input_ahead=REQUEST)
    assert bridge.finish() == 0
    assert bridge.stderr == ""
    if argument == "--version":
        assert bridge.stdout == f"notification-actions-linux {project_version()}\n"
    else:
        assert bridge.stdout.startswith("Usage: notification-actions-linux\n")
        assert "--version" in bridge.stdout and "notification-actions-linux(1)" in bridge.stdout
        assert all(len(line) <= 80 for line in bridge.stdout.splitlines())


@pytest.mark.parametrize("closed, stdin, expected", [
    # Standard input not open reads as empty.
    ((0,), b"", (1, "", "notification request was not provided\n")),
    ((0, 1), b"", (1, "", "notification request was not provided\n")),
    # The event goes to /dev/null; if descriptor 1 were left closed, the
    # write would fail (or land in whatever the bridge opened next).
    ((1,), REQUEST.encode(), (0, "", "")),
    # The error line has nowhere to go, but the status still says it.
    ((2,), b"", (1, "", "")),
    ((2,), REQUEST.encode(), (0, NO_BUS, "")),
    ((0, 1, 2), b"", (1, "", "")),
], ids=["stdin", "stdin-stdout", "stdout", "stderr-failing", "stderr-succeeding", "all"])
def test_standard_descriptors_closed_at_start_act_as_dev_null(start_bridge, closed, stdin, expected):
    assert run(start_bridge, stdin, close_fds_at_start=closed) == expected


def test_a_parent_that_closed_stdout_gets_a_broken_pipe_error(start_bridge):
    bridge = start_bridge(bridge_environment(DBUS_SESSION_BUS_ADDRESS=UNREACHABLE_BUS))
    bridge.close_stdout()
    bridge.write(REQUEST)
    bridge.close_stdin()
    assert bridge.finish() == 1
    assert bridge.stderr == "failed to write bridge event: Broken pipe (os error 32)\n"
