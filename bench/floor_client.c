/* The floor of the benchmark: the least a client on sd-bus can do to hold
 * the bridge's whole conversation with a notification server, so that the
 * bridge's cost can be read against it.
 *
 * It reads the request line from standard input without parsing it, then
 * connects to the session bus, calls GetCapabilities and requires
 * "actions", adds the bridge's three match rules, asks for the service's
 * owner twice, sends Notify with the bridge's arguments, writes the bridge's
 * "shown" line, and waits for an ActionInvoked or NotificationClosed signal
 * from that owner for that id. After an action it writes "click" (for the
 * key "default") or "action", calls CloseNotification and writes "closed";
 * after a closure it writes "closed". Anything else ends it with status 1. */
#include <stdint.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "floor.h"

static int has_actions(sd_bus_message *reply)
{
    const char *capability;
    int found = 0;
    if (sd_bus_message_enter_container(reply, 'a', "s") < 0) return 0;
    while (sd_bus_message_read(reply, "s", &capability) > 0) found |= strcmp(capability, "actions") == 0;
    return found;
}

int main(void)
{
    char request[16384];
    if (read(STDIN_FILENO, request, sizeof request) <= 0) return 1;

    sd_bus *bus = NULL;
    sd_bus_message *reply = NULL;
    const char *owner = NULL;
    uint32_t id = 0;
    if (sd_bus_open_user(&bus) < 0) return 1;
    if (sd_bus_call_method(bus, NAME, PATH, NAME, "GetCapabilities", NULL, &reply, "") < 0 || !has_actions(reply))
        return 1;
    for (int i = 0; i < 3; ++i) {
        if (sd_bus_call_method(bus, DAEMON, DAEMON_PATH, DAEMON, "AddMatch", NULL, NULL, "s", match_rules[i]) < 0)
            return 1;
        if (i == 2) break;
        sd_bus_message_unref(reply);
        if (sd_bus_call_method(bus, DAEMON, DAEMON_PATH, DAEMON, "GetNameOwner", NULL, &reply, "s", NAME) < 0 ||
            sd_bus_message_read(reply, "s", &owner) < 0)
            return 1;
    }
    sd_bus_message *shown = NULL;
    if (sd_bus_call_method(bus, NAME, PATH, NAME, "Notify", NULL, &shown, "susssasa{sv}i", "Velmora", 0u,
                           "tavix-desktop", "T", "B", 4, "default", "View", "action-0", "A", 0, 0) < 0 ||
        sd_bus_message_read(shown, "u", &id) < 0)
        return 1;
    say_shown(id);

    for (;;) {
        sd_bus_message *m = NULL;
        int r = sd_bus_process(bus, &m);
        if (r < 0) return 1;
        if (r == 0) {
            if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
            continue;
        }
        if (!m) continue;
        const char *sender = sd_bus_message_get_sender(m);
        uint32_t signal_id = 0;
        const char *key = NULL;
        if (sender && strcmp(sender, owner) == 0 && sd_bus_message_is_signal(m, NAME, "ActionInvoked") > 0 &&
            sd_bus_message_read(m, "us", &signal_id, &key) >= 0 && signal_id == id) {
            say(strcmp(key, "default") == 0 ? "{\"event\":\"click\"}\n" : "{\"event\":\"action\",\"index\":0}\n");
            sd_bus_call_method(bus, NAME, PATH, NAME, "CloseNotification", NULL, NULL, "u", id);
            say("{\"event\":\"closed\"}\n");
            break;
        }
        if (sender && strcmp(sender, owner) == 0 && sd_bus_message_is_signal(m, NAME, "NotificationClosed") > 0 &&
            sd_bus_message_read(m, "u", &signal_id) >= 0 && signal_id == id) {
            say("{\"event\":\"closed\"}\n");
            break;
        }
        sd_bus_message_unref(m);
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
