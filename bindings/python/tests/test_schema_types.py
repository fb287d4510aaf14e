"""The package's typed definitions against the JSON Schema of the lines:
each request and update member, the reply box and each event it hands
over are named as the schema names them, with the JSON kinds and the names
of enumerations that the schema allows, and nothing besides."""

import dataclasses
import inspect
import json
import typing

import pytest

import notification_actions_linux as nal
from conftest import REPO_ROOT
from notification_actions_linux import _events, _request

SCHEMA_FILE = REPO_ROOT / "schema" / "notification-actions-linux.schema.json"
pytestmark = pytest.mark.skipif(not SCHEMA_FILE.exists(), reason=f"no {SCHEMA_FILE}")

# What the package takes besides the schema's own kinds: a reply box given
# as its label alone.
SHORTHANDS = {"reply": {"string"}}
# What the package adds to the program's event lines.
ADDED = {"action": {"label"}, "closed": {"withdrawn"}}
EVENT_TYPES = {"shown": nal.Shown, "click": nal.Click, "action": nal.Action, "reply": nal.Reply,
               "closed": nal.Closed, "unavailable": nal.Unavailable, "updated": nal.Updated,
               "refused": nal.Refused}


@pytest.fixture(scope="module")
def schema():
    return json.loads(SCHEMA_FILE.read_text())


def resolve(schema, node):
    """`node` with each $ref followed."""
    while isinstance(node, dict) and "$ref" in node:
        target = schema
        for key in node["$ref"].removeprefix("#/").split("/"):
            target = target[key]
        node = target
    return node


def kinds_in_schema(schema, node):
    """The JSON kinds a member's schema allows, and the names of its
    enumerations (strings given by enum or const)."""
    node = resolve(schema, node)
    branches = node.get("anyOf") or node.get("oneOf")
    if branches:
        found = [kinds_in_schema(schema, branch) for branch in branches]
        return set().union(*(k for k, _ in found)), set().union(*(n for _, n in found))
    kinds, names = set(), set()
    listed = node.get("enum", []) + ([node["const"]] if "const" in node else [])
    for value in listed:
        kinds.add(json_kind(value))
        if isinstance(value, str):
            names.add(value)
    declared = node.get("type", [])
    kinds.update([declared] if isinstance(declared, str) else declared)
    return kinds, names


def json_kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    return {int: "integer", str: "string", list: "array", dict: "object"}[type(value)]


def kinds_in_hint(hint):
    """The JSON kinds a Python type sends, and the names of its Literals;
    UNSET, which sends nothing, is no kind."""
    origin = typing.get_origin(hint)
    if origin is typing.Union:
        found = [kinds_in_hint(arg) for arg in typing.get_args(hint)]
        return set().union(*(k for k, _ in found)), set().union(*(n for _, n in found))
    if origin is typing.Literal:
        values = typing.get_args(hint)
        return {json_kind(v) for v in values}, {v for v in values if isinstance(v, str)}
    if origin is not None and issubclass(origin, typing.Sequence.__origin__):
        assert typing.get_args(hint) == (str,), hint
        return {"array"}, set()
    simple = {str: "string", int: "integer", bool: "boolean", type(None): "null", nal.ReplyBox: "object"}
    if hint is _request._Unset:
        return set(), set()
    assert hint in simple, f"{hint} is no JSON kind"
    return {simple[hint]}, set()


def same_members(declared, listed, what):
    assert sorted(declared) == sorted(listed), what


def test_the_request_options_are_the_schemas_request_members(schema):
    request = resolve(schema, schema["$defs"]["request"])
    hints = typing.get_type_hints(nal.show)
    positional = {name: hints[name] for name in ("title", "body", "actions")}
    options = typing.get_type_hints(nal.RequestOptions)
    same_members([*positional, *options], request["properties"], "request members")
    for name, hint in {**positional, **options}.items():
        kinds, names = kinds_in_hint(hint)
        # None in a request leaves the member out; it never sends null.
        kinds.discard("null")
        expected = kinds_in_schema(schema, request["properties"][name])
        assert (kinds - SHORTHANDS.get(name, set()), names) == expected, name


def test_the_update_changes_are_the_schemas_update_members(schema):
    update = resolve(schema, resolve(schema, schema["$defs"]["update"])["properties"]["update"])
    changes = typing.get_type_hints(nal.UpdateChanges)
    same_members(changes, update["properties"], "update members")
    for name, hint in changes.items():
        assert kinds_in_hint(hint) == kinds_in_schema(schema, update["properties"][name]), name


def test_the_reply_box_is_the_schemas_reply(schema):
    reply = resolve(schema, resolve(schema, schema["$defs"]["request"])["properties"]["reply"])
    fields = dataclasses.fields(nal.ReplyBox)
    same_members([f.name for f in fields], reply["properties"], "reply members")
    required = [f.name for f in fields if f.default is dataclasses.MISSING]
    same_members(required, reply.get("required", []), "required reply members")
    hints = typing.get_type_hints(nal.ReplyBox, vars(_request))  # its __module__ is the public one
    for name in reply["properties"]:
        kinds, _ = kinds_in_hint(hints[name])
        kinds.discard("null")  # an absent member
        assert kinds == kinds_in_schema(schema, reply["properties"][name])[0], name


def test_each_event_is_the_schemas_event_line(schema):
    lines = [resolve(schema, branch) for branch in resolve(schema, schema["$defs"]["event"])["oneOf"]]
    by_name = {resolve(schema, line["properties"]["event"])["const"]: line for line in lines}
    assert sorted(by_name) == sorted(EVENT_TYPES)
    for name, line in by_name.items():
        event_type = EVENT_TYPES[name]
        fields = {f.name: f for f in dataclasses.fields(event_type)}
        members = {key: value for key, value in line["properties"].items() if key != "event"}
        same_members(set(fields) - ADDED.get(name, set()), members, f"members of {name}")
        hints = typing.get_type_hints(event_type, vars(_events))
        for member, member_schema in members.items():
            kinds, _ = kinds_in_hint(hints[member])
            optional = member not in line.get("required", [])
            assert (fields[member].default is not dataclasses.MISSING) == optional, (name, member)
            if optional:
                kinds.discard("null")  # None stands for an absent member
            assert kinds == kinds_in_schema(schema, member_schema)[0], (name, member)


def test_show_and_show_async_take_the_same_arguments():
    def parameters(function):
        return [(p.name, p.kind, p.default, p.annotation) for p in inspect.signature(function).parameters.values()]
    assert parameters(nal.show) == parameters(nal.show_async)
    assert parameters(nal.Notification.update) == parameters(nal.AsyncNotification.update)
