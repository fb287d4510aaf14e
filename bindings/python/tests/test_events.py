"""Both APIs against a stand-in program (fake_bridge.py) for what the built
program cannot be made to say here: the reply and activation token events,
a notification without buttons, updates and their answers, events this
package does not know; and the exact lines the package writes."""

import json

import pytest

import notification_actions_linux as nal
from conftest import FAKE_BRIDGE

SHOWN = '{"event":"shown","notification_id":7}'
CLOSED = '{"event":"closed"}'


@pytest.fixture
def fake(monkeypatch, tmp_path):
    """Scripts the stand-in and makes it the program; returns the lines it
    has read so far, decoded."""
    log = tmp_path / "input.log"

    def configure(**script):
        monkeypatch.setenv("NOTIFICATION_BRIDGE", str(FAKE_BRIDGE))
        monkeypatch.setenv("FAKE_BRIDGE", json.dumps({"log": str(log), **script}))
        return lambda: [json.loads(line) if line.startswith("{") else line.rstrip("\n")
                        for line in log.read_text().splitlines(keepends=True)]

    return configure


def show(api, labels=("Open", "Later"), **options):
    notification = api.show("T", "B", list(labels), **options)
    assert isinstance(notification, (nal.Notification, nal.AsyncNotification)), notification
    return notification


@pytest.mark.parametrize("lines, outcome", [
    (['{"event":"click","activation_token":"x11-42"}'], nal.Click("x11-42")),
    (['{"event":"action","index":1,"activation_token":"t"}'], nal.Action(1, "Later", "t")),
    (['{"event":"reply","text":"On my way ✓ \\"soon\\""}'], nal.Reply('On my way ✓ "soon"')),
    (['{"event":"reply","activation_token":"t"}'], nal.Reply(None, "t")),
    (['{"event":"click","added_later":[1]}'], nal.Click()),
    ([CLOSED], nal.Closed()),
], ids=["click-token", "action-token", "reply-text", "reply-button", "unknown-member", "closed"])
def test_every_outcome_line_is_a_value(api, fake, lines, outcome):
    fake(first=[SHOWN, *lines, CLOSED], end=True)
    notification = show(api)
    assert api.wait(notification) == outcome
    assert api.events(notification)[-1] == nal.Closed()


def test_a_notification_shown_through_the_desktop_portal_says_so(api, fake):
    fake(first=['{"event":"shown","notification_id":0,"via":"portal"}', CLOSED], end=True)
    notification = show(api)
    assert api.wait(notification) == nal.Closed()
    assert (notification.notification_id, notification.via) == (0, "portal")
    assert api.events(notification)[0] == nal.Shown(0, True, "portal")


def test_events_it_does_not_know_are_passed_on_as_they_are(api, fake):
    fake(first=[SHOWN, '{"event":"hovered","where":[1,2]}', CLOSED], end=True)
    notification = show(api)
    assert api.wait(notification) == nal.Closed()
    events = api.events(notification)
    assert events == [nal.Shown(7), nal.OtherEvent("hovered", {}), nal.Closed()]
    assert events[1].data == {"event": "hovered", "where": [1, 2]}


def test_a_notification_without_buttons_says_so(api, fake):
    fake(first=['{"event":"shown","notification_id":9,"buttons":false}'])
    notification = show(api, without_actions="show")
    assert (notification.notification_id, notification.buttons) == (9, False)
    assert api.close(notification) == nal.Closed(withdrawn="close")


def test_the_request_holds_what_was_given_and_nothing_else(api, fake):
    read = fake(first=[SHOWN])
    notification = show(api, labels=["Open"], app_name="Mail", urgency="low", activation_token=True,
                        reply=nal.ReplyBox("Reply", placeholder="Write…"), silent=False, progress=0,
                        extra={"future_member": {"x": 1}})
    api.withdraw(notification)
    assert read() == [{"title": "T", "body": "B", "actions": ["Open"], "app_name": "Mail", "urgency": "low",
                       "activation_token": True, "reply": {"label": "Reply", "placeholder": "Write…"},
                       "progress": 0, "future_member": {"x": 1}}]


def test_the_line_keeps_its_order_whatever_the_order_of_the_keywords(api, fake, tmp_path):
    fake(first=[SHOWN])
    api.withdraw(show(api, labels=["Open"], timeout_ms=-1, urgency="low", app_name="Mail"))
    assert (tmp_path / "input.log").read_text().splitlines()[0] == (
        '{"title":"T","body":"B","actions":["Open"],"app_name":"Mail","urgency":"low","timeout_ms":-1}')


def test_a_misspelt_keyword_is_refused_before_anything_is_written(api, fake, monkeypatch):
    read = fake(first=[SHOWN])
    misspelt = r"^(Async)?Notification\.update\(\) got an unexpected keyword argument 'tittle'$"
    with pytest.raises(TypeError, match=misspelt):
        api.update(show(api), tittle="T")
    monkeypatch.setenv("NOTIFICATION_BRIDGE", "/nonexistent/program")  # a start would raise BridgeError
    with pytest.raises(TypeError, match=r"^show(_async)?\(\) got an unexpected keyword argument 'urgncy'$"):
        api.show("T", "B", ["Open"], urgncy="low")
    assert len(read()) == 1


def test_a_plain_reply_label_is_a_reply_box(api, fake):
    read = fake(first=[SHOWN])
    api.withdraw(show(api, labels=[], reply="Reply"))
    assert read()[0]["reply"] == {"label": "Reply"}


def test_each_update_gets_its_own_answer_in_order(api, fake):
    read = fake(first=[SHOWN], answers=[
        ['{"event":"updated","notification_id":7}'],
        ['{"event":"refused","message":"notification progress must be between 0 and 100"}'],
        ['{"event":"updated","notification_id":12}', '{"event":"action","index":0}', CLOSED],
    ])
    notification = show(api)
    assert api.update(notification, progress=50, image=None) == nal.Updated(7)
    assert api.update(notification, progress=101) == nal.Refused("notification progress must be between 0 and 100")
    assert api.update(notification, title="Done", actions=["Show", "Again"]) == nal.Updated(12)
    # The id and the labels of the update that was made are in force.
    assert (notification.notification_id, notification.labels) == (12, ("Show", "Again"))
    assert api.wait(notification) == nal.Action(0, "Show")
    assert read()[1:] == [{"update": {"progress": 50, "image": None}}, {"update": {"progress": 101}},
                          {"update": {"title": "Done", "actions": ["Show", "Again"]}}]


def test_a_refused_update_keeps_the_labels(api, fake):
    fake(first=[SHOWN], answers=[['{"event":"refused","message":"no"}', '{"event":"action","index":1}']])
    notification = show(api)
    assert api.update(notification, actions=["X"]) == nal.Refused("no")
    assert api.wait(notification) == nal.Action(1, "Later")


def test_an_update_that_the_closing_notification_never_answers_is_refused(api, fake):
    fake(first=[SHOWN, CLOSED], end=True)
    notification = show(api)
    assert api.wait(notification) == nal.Closed()
    assert api.update(notification, body="late") == nal.Refused("notification is closed")
