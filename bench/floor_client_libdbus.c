/* The floor of the benchmark on libdbus-1: the least a client on that
 * library can do to hold the bridge's whole conversation with a
 * notification server (the same as bench/floor_client.c does on sd-bus).
 *
 * It reads the request line from standard input without parsing it, then
 * connects to the session bus (Hello), calls GetCapabilities and requires
 * "actions", adds the bridge's three match rules, asks for the service's
 * owner twice, sends Notify with the bridge's arguments, writes the bridge's
 * "shown" line, and waits for an ActionInvoked or NotificationClosed signal
 * from that owner for that id. After an action it writes "click" (for the
 * key "default") or "action", calls CloseNotification and writes "closed";
 * after a closure it writes "closed". Anything else ends it with status 1. */
#include <dbus/dbus.h>
#include <stdarg.h>
#include <string.h>

#include "floor.h"

/* One method call and its reply (NULL on an error reply or a lost bus);
 * the arguments are dbus_message_append_args' list, ending in
 * DBUS_TYPE_INVALID. */
static DBusMessage *call(DBusConnection *bus, const char *destination, const char *path, const char *member,
                         int first_type, ...)
{
    DBusMessage *request = dbus_message_new_method_call(destination, path, destination, member);
    if (!request) return NULL;
    va_list arguments;
    va_start(arguments, first_type);
    dbus_bool_t appended = dbus_message_append_args_valist(request, first_type, arguments);
    va_end(arguments);
    DBusMessage *reply = appended ? dbus_connection_send_with_reply_and_block(bus, request, -1, NULL) : NULL;
    dbus_message_unref(request);
    return reply;
}

static int has_actions(DBusMessage *reply)
{
    char **capabilities = NULL;
    int count = 0, found = 0;
    if (!dbus_message_get_args(reply, NULL, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &capabilities, &count,
                               DBUS_TYPE_INVALID))
        return 0;
    for (int i = 0; i < count; ++i) found |= strcmp(capabilities[i], "actions") == 0;
    dbus_free_string_array(capabilities);
    return found;
}

/* Notify("Velmora", 0, "tavix-desktop", "T", "B", actions, {}, 0): the
 * hints dictionary is empty, which dbus_message_append_args cannot write. */
static DBusMessage *notify(DBusConnection *bus)
{
    static const char *const actions[] = {"default", "View", "action-0", "A"};
    const char *app = "Velmora", *icon = "tavix-desktop", *title = "T", *body = "B";
    const char **action_list = (const char **)actions;
    dbus_uint32_t replaces = 0;
    dbus_int32_t timeout = 0;
    DBusMessage *request = dbus_message_new_method_call(NAME, PATH, NAME, "Notify");
    if (!request) return NULL;
    DBusMessageIter arguments, hints;
    DBusMessage *reply = NULL;
    if (!dbus_message_append_args(request, DBUS_TYPE_STRING, &app, DBUS_TYPE_UINT32, &replaces, DBUS_TYPE_STRING,
                                  &icon, DBUS_TYPE_STRING, &title, DBUS_TYPE_STRING, &body, DBUS_TYPE_ARRAY,
                                  DBUS_TYPE_STRING, &action_list, 4, DBUS_TYPE_INVALID)) {
        dbus_message_unref(request);
        return NULL;
    }
    dbus_message_iter_init_append(request, &arguments);
    if (dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
        dbus_message_iter_close_container(&arguments, &hints) &&
        dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &timeout))
        reply = dbus_connection_send_with_reply_and_block(bus, request, -1, NULL);
    dbus_message_unref(request);
    return reply;
}

int main(void)
{
    char request[16384];
    if (read(STDIN_FILENO, request, sizeof request) <= 0) return 1;

    DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SESSION, NULL);
    if (!bus) return 1;
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    DBusMessage *reply = call(bus, NAME, PATH, "GetCapabilities", DBUS_TYPE_INVALID);
    if (!reply || !has_actions(reply)) return 1;
    dbus_message_unref(reply);

    const char *name = NAME;
    const char *owner = NULL;
    DBusMessage *owner_reply = NULL;
    for (int i = 0; i < 3; ++i) {
        reply = call(bus, DAEMON, DAEMON_PATH, "AddMatch", DBUS_TYPE_STRING, &match_rules[i], DBUS_TYPE_INVALID);
        if (!reply) return 1;
        dbus_message_unref(reply);
        if (i == 2) break;
        if (owner_reply) dbus_message_unref(owner_reply);
        owner_reply = call(bus, DAEMON, DAEMON_PATH, "GetNameOwner", DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        if (!owner_reply || !dbus_message_get_args(owner_reply, NULL, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
            return 1;
    }
    dbus_uint32_t id = 0;
    reply = notify(bus);
    if (!reply || !dbus_message_get_args(reply, NULL, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) return 1;
    dbus_message_unref(reply);
    say_shown(id);

    for (;;) {
        DBusMessage *m = dbus_connection_pop_message(bus);
        if (!m) {
            if (!dbus_connection_read_write(bus, -1)) return 1;
            continue;
        }
        const char *sender = dbus_message_get_sender(m);
        dbus_uint32_t signal_id = 0;
        const char *key = NULL;
        int ours = sender && strcmp(sender, owner) == 0;
        if (ours && dbus_message_is_signal(m, NAME, "ActionInvoked") &&
            dbus_message_get_args(m, NULL, DBUS_TYPE_UINT32, &signal_id, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID) &&
            signal_id == id) {
            say(strcmp(key, "default") == 0 ? "{\"event\":\"click\"}\n" : "{\"event\":\"action\",\"index\":0}\n");
            dbus_message_unref(m);
            reply = call(bus, NAME, PATH, "CloseNotification", DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
            if (reply) dbus_message_unref(reply);
            say("{\"event\":\"closed\"}\n");
            break;
        }
        if (ours && dbus_message_is_signal(m, NAME, "NotificationClosed") &&
            dbus_message_get_args(m, NULL, DBUS_TYPE_UINT32, &signal_id, DBUS_TYPE_INVALID) && signal_id == id) {
            say("{\"event\":\"closed\"}\n");
            dbus_message_unref(m);
            break;
        }
        dbus_message_unref(m);
    }
    dbus_message_unref(owner_reply);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return 0;
}
