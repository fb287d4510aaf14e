"""The line protocol's JSON Schema against the program that it describes.

The committed schema is what the schema printer prints from the program's
member table, and both packages carry the same file. On edge values for
every member, built from the schema's own limits and a few values of each
member's kind, the schema and the program agree: a request the schema
accepts is shown by the mock server, one it rejects is refused before the
bus is used; an update it accepts is answered `updated`, one it rejects
`refused`. Every line the program writes is an event of the schema.

Two readings of our own, both in the schema's descriptions: "x-max-bytes"
bounds a string's bytes of UTF-8, and an integer is one written without a
fraction or an exponent (Python's json reads exactly those as int).
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import jsonschema
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tests" / "integration"))

from bridge_process import WAIT, Bridge  # noqa: E402
from conftest import CLOSED, NotificationServer  # noqa: E402  (the black-box suite's harness)
from private_bus import private_bus  # noqa: E402

SCHEMA_FILE = REPO_ROOT / "schema" / "notification-actions-linux.schema.json"
PACKAGED_COPIES = [REPO_ROOT / "bindings" / "node" / "schema.json",
                   REPO_ROOT / "bindings" / "python" / "src" / "notification_actions_linux" / "schema.json"]
PRINTER = os.environ.get("REQUEST_SCHEMA") or str(REPO_ROOT / "build" / "tools" / "request_schema")

SCHEMA = json.loads(SCHEMA_FILE.read_text())
DEFS = SCHEMA["$defs"]
REQUEST_MEMBERS = DEFS["request"]["properties"]
UPDATE_MEMBERS = DEFS["update"]["properties"]["update"]["properties"]


def _max_bytes(validator, limit, instance, schema):
    if isinstance(instance, str) and len(instance.encode()) > limit:
        yield jsonschema.ValidationError(f"{instance[:20]!r}... holds more than {limit} bytes")


_integer_as_written = jsonschema.Draft202012Validator.TYPE_CHECKER.redefine(
    "integer", lambda _checker, value: isinstance(value, int) and not isinstance(value, bool))
ProtocolValidator = jsonschema.validators.extend(
    jsonschema.Draft202012Validator, validators={"x-max-bytes": _max_bytes}, type_checker=_integer_as_written)


def validator_for(definition):
    # The whole file as the root, so that every reference resolves inside it.
    return ProtocolValidator({**SCHEMA, "$ref": f"#/$defs/{definition}"})


REQUEST = validator_for("request")
REQUEST_ARRAY = validator_for("request_array")
UPDATE = validator_for("update")
EVENT = validator_for("event")


def schema_accepts_request(value):
    return REQUEST.is_valid(value) or REQUEST_ARRAY.is_valid(value)


def json_line(value):
    return json.dumps(value, ensure_ascii=False) + "\n"


# --- The file, its printer and its copies ------------------------------------

def test_the_committed_schema_is_what_the_printer_prints():
    if not Path(PRINTER).is_file():
        pytest.skip(f"schema printer not built: {PRINTER}")
    printed = subprocess.run([PRINTER], capture_output=True, check=True, timeout=WAIT).stdout
    assert printed == SCHEMA_FILE.read_bytes(), (
        "the schema is out of date: cmake --build build --target update-schema")


@pytest.mark.parametrize("copy", PACKAGED_COPIES, ids=lambda path: path.parts[-3])
def test_each_package_carries_the_schema(copy):
    assert copy.read_bytes() == SCHEMA_FILE.read_bytes(), "cmake --build build --target update-schema"


def test_the_schema_is_valid_draft_2020_12_written_as_python_writes_json():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    # The printer's own JSON writer, held to a reference: every escape and
    # indentation as json.dumps makes them.
    assert SCHEMA_FILE.read_text() == json.dumps(SCHEMA, indent=2, ensure_ascii=False) + "\n"


# --- Edge values -------------------------------------------------------------

def _start_of(schema):
    """The shortest text that a string member's pattern asks to begin with."""
    return {"^/": "/", "^(/|file://)": "/"}.get(schema.get("pattern"), "")


def text_edges(schema):
    """Strings at both sides of the member's limits, counted in bytes with
    characters of one to four bytes, and a NUL."""
    most, least = schema["x-max-bytes"], schema.get("minLength", 0)
    start = _start_of(schema)
    room = most - len(start)
    edges = [start + "a" * room, start + "a" * (room + 1),
             # As many characters as bytes allowed, but twice the bytes.
             start + "é" * (room // 2), start + "é" * (room // 2 + 1),
             start + "€" * (room // 3) + "a" * (room % 3), start + "€" * (room // 3) + "a" * (room % 3 + 1),
             start + "😀" * (room // 4) + "a" * (room % 4), start + "😀" * (room // 4 + 1),
             start + "a\0b", start + "\ufdd0\uffff"]
    if least:
        edges += ["", start + "a"]
    return edges


# Values of each member's own kind that lengths alone do not reach.
KIND_EDGES = {
    "actions": [[], ["A"], ["A"] * 4, ["A"] * 5, [""], ["A", None], "A", [["A"]]],
    "app_icon": ["mail-unread", "/usr/share/icons/x.png", "file:///i.png"],
    "desktop_entry": ["org.example.Mail", "az-AZ_09.x", "mail.desktop", "my mail", "../mail", "mail\n", "m\u00e9l"],
    "image": ["/", "file://", "file:///a%20b.png", "a.png", "mail-unread", "https://example.org/a.png", "",
              "file:/x", " /x"],
    "sound_file": ["/s.oga", "s.oga", "", "file:///s.oga"],
    "category": ["im.received", "transfer.complete", "im received", "im/received", "im\n", ""],
    "reply": [{"label": "R"}, {}, {"placeholder": "P"}, {"label": "R", "text": "x"}, {"label": 5}, "Reply", [],
              {"label": "R", "placeholder": "P", "submit": "S"}],
}


def integer_edges(schema):
    bounds = [schema.get("minimum"), schema.get("maximum")]
    for choice in schema.get("anyOf", []):
        bounds += [choice.get("const"), choice.get("minimum"), choice.get("maximum")]
    edges = []
    for bound in (b for b in bounds if b is not None):
        edges += [bound - 1, bound, bound + 1, float(bound)]
    return edges + [2 ** 64, -(2 ** 63) - 1, "1", True]


def edges_of(schema, member=None):
    """Edge values for one member of the request, by the kind its schema
    says it is, and values of the wrong JSON type."""
    kind = schema.get("type")
    if kind == "string" and "enum" in schema:
        edges = [*schema["enum"], schema["enum"][0].upper(), schema["enum"][0] + " ", "", 1]
    elif kind == "string":
        edges = text_edges(schema) + [5, ["x"]]
    elif kind == "integer":
        edges = integer_edges(schema)
    elif kind == "boolean":
        edges = [True, False, 1, "true"]
    elif kind == "array":
        edges = [[label] for label in text_edges(schema["items"])]
    elif kind == "object":
        edges = []
        for name, field in schema["properties"].items():
            base = {} if name in schema["required"] else {"label": "R"}
            edges += [{**base, name: text} for text in text_edges(field)]
    else:
        raise AssertionError(f"a member of a kind the test does not know: {schema}")
    return edges + KIND_EDGES.get(member, []) + [None]


BASE = {"title": "T", "body": "B", "actions": ["A"]}

REQUEST_CASES = [({**BASE, name: value}, f"{name}={value!r:.40}")
                 for name, schema in REQUEST_MEMBERS.items() for value in edges_of(schema, name)]
# Lines as a whole: what is missing, what is unknown, the actions a reply
# makes optional, and the array form.
REQUEST_CASES += [(line, f"line {line!r:.60}") for line in [
    {"title": "T", "body": "B"}, {"title": "T", "actions": ["A"]}, {"body": "B", "actions": ["A"]},
    {**BASE, "titel": "T"}, {**BASE, "extra": None},
    {"title": "T", "body": "B", "reply": {"label": "R"}},
    {"title": "T", "body": "B", "actions": [], "reply": {"label": "R"}},
    {"title": "T", "body": "B", "actions": ["A"] * 5, "reply": {"label": "R"}},
    {"title": "T", "body": "B", "actions": [], "reply": None},
    ["T", "B", ["A"]], ["T", "B"], ["T", "B", []], ["T", "B", ["A"], "x"], ["", "B", ["A"]], ["T", "B", ["A"] * 5],
    ["T", "B", ["a" * 257]], {}, [], "T", None,
]]


@pytest.fixture(scope="module")
def desktop():
    """One private bus and mock server for every request of the module; the
    server offers a reply field, so the reply's every text is sent."""
    with private_bus(monitor=False) as bus:
        server = NotificationServer(bus, capabilities=("body", "actions", "inline-reply"))
        yield bus, server


def run_requests(env, lines, at_once=16):
    """Runs each request line to its end, `at_once` bridges side by side: a
    bridge that shows its notification is asked to close it. Returns each
    one's exit status and both outputs, in the order of the lines."""
    results = []
    for start in range(0, len(lines), at_once):
        bridges = [Bridge(env) for _ in lines[start:start + at_once]]
        try:
            for bridge, line in zip(bridges, lines[start:]):
                bridge.write(line)
            for bridge in bridges:
                if bridge.wait_for_lines(1):
                    try:
                        bridge.write("close\n")
                    except BrokenPipeError:  # it wrote its only line and ended
                        pass
            results += [(bridge.finish(), bridge.stdout, bridge.stderr) for bridge in bridges]
        finally:
            for bridge in bridges:
                bridge.kill()
    return results


def run_request(env, line):
    return run_requests(env, [line])[0]


def written_events(out):
    """The events of the lines, each checked against the schema."""
    events = [json.loads(line) for line in out.splitlines()]
    for event in events:
        EVENT.validate(event)
    return events


def test_the_program_accepts_what_the_schema_accepts_and_refuses_the_rest(desktop):
    bus, _ = desktop
    disagreements = []
    results = run_requests(bus.bridge_env(), [json_line(value) for value, _ in REQUEST_CASES])
    for (value, name), (status, out, err) in zip(REQUEST_CASES, results):
        expected = schema_accepts_request(value)
        events = [event["event"] for event in written_events(out)]
        shown_it = status == 0 and events == ["shown", "closed"]
        refused_it = status == 1 and events == [] and err.count("\n") == 1
        if (shown_it, refused_it) != (expected, not expected):
            disagreements.append(f"{name}: the schema {'accepts' if expected else 'rejects'} it, the program "
                                 f"exited {status} with {out!r} {err!r}")
    assert not disagreements, "\n".join(disagreements)


# An update's members are the request's; the shown notification has a reply
# button, so that no actions at all is a valid change too.
UPDATE_BASE = {"title": "T", "body": "B", "actions": ["A"], "reply": {"label": "R"}}
UPDATE_CASES = [({"update": {name: value}}, f"{name}={value!r:.40}")
                for name in UPDATE_MEMBERS for value in edges_of(REQUEST_MEMBERS[name], name)]
UPDATE_CASES += [(line, f"line {line!r:.60}") for line in [
    {"update": {}}, {"update": {"title": "T2", "progress": 5, "urgency": None}},
    {"update": {"app_name": "X"}}, {"update": {"desktop_entry": "x"}}, {"update": {"reply": {"label": "S"}}},
    {"update": {"activation_token": True}}, {"update": {"without_actions": "show"}}, {"update": {"titel": "T"}},
    {"update": None}, {"update": []}, {"update": {}, "close": 1},
]]


def test_an_update_is_carried_out_when_the_schema_accepts_it_and_refused_otherwise(desktop):
    bus, _ = desktop
    bridge = Bridge(bus.bridge_env())
    try:
        bridge.write(json_line(UPDATE_BASE))
        assert [event["event"] for event in written_events("".join(bridge.wait_for_lines(1)))] == ["shown"]
        disagreements = []
        for count, (value, name) in enumerate(UPDATE_CASES, start=2):
            expected = UPDATE.is_valid(value)
            bridge.write(json_line(value))
            lines = bridge.wait_for_lines(count)
            assert len(lines) == count, f"{name}: no answer; stderr {bridge.stderr!r}"
            answer = written_events(lines[-1])[0]["event"]
            if answer != ("updated" if expected else "refused"):
                disagreements.append(f"{name}: the schema {'accepts' if expected else 'rejects'} it, the program "
                                     f"answered {lines[-1]!r}")
        bridge.write("close\n")
        assert bridge.finish() == 0
        assert bridge.stdout.endswith(CLOSED)
        assert not disagreements, "\n".join(disagreements)
    finally:
        bridge.kill()


# --- Events ------------------------------------------------------------------

def test_every_kind_of_event_line_is_one_the_schema_describes(desktop):
    """The lines of each outcome, and of a refused and a carried-out update,
    match the schema; together they are every event it lists."""
    bus, server = desktop
    chat = json_line({"title": "T", "body": "B", "actions": ["A"], "reply": {"label": "R"},
                      "activation_token": True})
    token = ("ActivationToken", "us", "tok-1")
    outcomes = [
        [token, ("ActionInvoked", "us", "default")],
        [token, ("ActionInvoked", "us", "action-0")],
        [token, ("NotificationReplied", "us", "Hi")],
        [("ActionInvoked", "us", "inline-reply")],
    ]
    seen = []
    for signals in outcomes:
        bridge = Bridge(bus.bridge_env())
        try:
            bridge.write(chat)
            first = written_events("".join(bridge.wait_for_lines(1)))
            assert [event["event"] for event in first] == ["shown"], bridge.stderr
            for member, signature, text in signals:
                server.emit(member, signature, [first[0]["notification_id"], text])
            assert bridge.finish() == 0, bridge.stderr
            seen += written_events(bridge.stdout)
        finally:
            bridge.kill()
    status, out, _ = run_request({"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}, json_line(BASE))
    seen += written_events(out)
    server.set_capabilities(("body",))
    try:
        status, out, err = run_request(bus.bridge_env(), json_line({**BASE, "without_actions": "show"}))
        assert status == 0, err
        seen += written_events(out)
    finally:
        server.set_capabilities(("body", "actions", "inline-reply"))
    bridge = Bridge(bus.bridge_env())
    try:
        bridge.write(json_line(BASE) + json_line({"update": {"progress": 5}}) +
                     json_line({"update": {"progress": 101}}))
        assert len(bridge.wait_for_lines(3)) == 3, bridge.stderr
        bridge.write("close\n")
        assert bridge.finish() == 0
        seen += written_events(bridge.stdout)
    finally:
        bridge.kill()
    # The optional members occur too.
    for event, member in [("shown", "buttons"), ("click", "activation_token"), ("action", "activation_token"),
                          ("reply", "activation_token"), ("reply", "text")]:
        assert any(member in line for line in seen if line["event"] == event), (event, member)
    described = {name.removeprefix("event_") for name in DEFS if name.startswith("event_")}
    assert {line["event"] for line in seen} == described


def test_the_shown_line_through_the_desktop_portal_is_one_the_schema_describes():
    """The portal path's tests hold the program to this very line."""
    from mock_portal import SHOWN_VIA_PORTAL
    event = json.loads(SHOWN_VIA_PORTAL)
    EVENT.validate(event)
    assert "via" in DEFS["event_shown"]["properties"]
