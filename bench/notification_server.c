/* A notification server for the benchmark: it answers at once and acts at
 * once, so that a measured round trip is the client's cost and the bus's,
 * never a server's think time.
 *
 *   bench-notification-server [--signals-first] [--unicast] [--hold]
 *
 * Owns org.freedesktop.Notifications on the session bus, then writes
 * "ready" on standard output. Notify is answered with a fresh id and then
 * ActionInvoked(id, "default") and NotificationClosed(id, 2) are emitted.
 *   --signals-first  emit both signals before the reply to Notify
 *   --unicast        send the signals to the caller only, not broadcast
 *   --hold           act on nothing until SIGUSR1, then on every held
 *                    notification; writes "held <id>" for each Notify
 * Ends on SIGTERM or SIGINT. */
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#define PATH "/org/freedesktop/Notifications"
#define INTERFACE "org.freedesktop.Notifications"

/* One notification waiting under --hold. caller is a heap copy owned by this entry; on_release()
   frees it. */
struct held {
    uint32_t id;
    char *caller;
};

/* Static storage starts zeroed: all options are off, the first id is 1, and held is NULL, which
   realloc() accepts as a first allocation. Handlers run one at a time from the event loop, so no
   lock is needed. */
static struct {
    int signals_first, unicast, hold;
    uint32_t last_id;
    struct held *held;
    size_t held_count, held_capacity;
} server;

/* Builds and sends one signal, with the variadic arguments matching signature. caller matters only
   under --unicast. Each step runs only if the last succeeded, and the single unref at the end also
   covers a failed creation, where signal is still NULL. */
static int emit(sd_bus *bus, const char *caller, const char *member, const char *signature, ...)
{
    sd_bus_message *signal = NULL;
    va_list args;
    int r = sd_bus_message_new_signal(bus, &signal, PATH, INTERFACE, member);
    if (r >= 0 && server.unicast) r = sd_bus_message_set_destination(signal, caller);
    if (r >= 0) {
        va_start(args, signature);
        r = sd_bus_message_appendv(signal, signature, args);
        va_end(args);
    }
    if (r >= 0) r = sd_bus_send(bus, signal, NULL);
    sd_bus_message_unref(signal);
    return r;
}

/* What a user clicking the notification itself looks like on the bus. */
static int act(sd_bus *bus, const char *caller, uint32_t id)
{
    int r = emit(bus, caller, "ActionInvoked", "us", id, "default");
    return r < 0 ? r : emit(bus, caller, "NotificationClosed", "uu", id, 2u);
}

/* Queues a notification for on_release(), or returns -ENOMEM and adds no entry. */
static int hold(const char *caller, uint32_t id)
{
    if (server.held_count == server.held_capacity) {
        /* Capacity goes 64, 128, 256 and so on. The result goes to a separate pointer so that the
           old array stays reachable if realloc() fails. */
        size_t capacity = server.held_capacity ? 2 * server.held_capacity : 64;
        struct held *grown = realloc(server.held, capacity * sizeof *grown);
        if (!grown) return -ENOMEM;
        server.held = grown;
        server.held_capacity = capacity;
    }
    /* The sender string belongs to the Notify message, which may be gone by the time SIGUSR1
       arrives. */
    char *copy = strdup(caller);
    if (!copy) return -ENOMEM;
    server.held[server.held_count++] = (struct held){id, copy};
    printf("held %u\n", id);
    /* A piped stdout is block buffered, so without the flush a reader waiting for this line would
       not see it yet. */
    fflush(stdout);
    return 0;
}

static int on_get_capabilities(sd_bus_message *call, void *data, sd_bus_error *error)
{
    (void)data, (void)error;
    sd_bus_message *reply = NULL;
    int r = sd_bus_message_new_method_return(call, &reply);
    /* The floor clients exit with status 1 unless "actions" is in this list. */
    if (r >= 0) r = sd_bus_message_append_strv(reply, (char *[]){"actions", "body", NULL});
    if (r >= 0) r = sd_bus_send(NULL, reply, NULL);
    sd_bus_message_unref(reply);
    return r;
}

static int on_get_server_information(sd_bus_message *call, void *data, sd_bus_error *error)
{
    (void)data, (void)error;
    return sd_bus_reply_method_return(call, "ssss", "bench-notification-server", "bench", "1", "1.2");
}

static int on_notify(sd_bus_message *call, void *data, sd_bus_error *error)
{
    (void)data, (void)error;
    sd_bus *bus = sd_bus_message_get_bus(call);
    const char *caller = sd_bus_message_get_sender(call);
    uint32_t id = ++server.last_id;
    /* Zero is not a valid notification id, so when the counter wraps from 4294967295 to 0 the next
       id is 1. */
    if (id == 0) id = ++server.last_id;
    int r = 0;
    /* Holding takes precedence over --signals-first. The "held" line is written before the reply
       is sent, but SIGUSR1 is handled only after this handler returns, so the reply still goes out
       ahead of the signals. */
    if (server.hold) return (r = hold(caller, id)) < 0 ? r : sd_bus_reply_method_return(call, "u", id);
    if (server.signals_first && (r = act(bus, caller, id)) < 0) return r;
    if ((r = sd_bus_reply_method_return(call, "u", id)) < 0) return r;
    return server.signals_first ? r : act(bus, caller, id);
}

/* Only acknowledges the call; NotificationClosed comes from act() alone. */
static int on_close_notification(sd_bus_message *call, void *data, sd_bus_error *error)
{
    (void)data, (void)error;
    return sd_bus_reply_method_return(call, "");
}

/* sd-bus checks a call's signature against this table before running the handler, so the handlers
   need not read arguments they ignore. */
static const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", on_get_capabilities, 0),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", on_get_server_information, 0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, 0),
    SD_BUS_METHOD("CloseNotification", "u", "", on_close_notification, 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_VTABLE_END,
};

/* Acts on the held notifications in order of arrival. The array keeps its capacity for later ones,
   and with nothing held this does nothing. */
static int on_release(sd_event_source *source, const struct signalfd_siginfo *info, void *bus)
{
    (void)source, (void)info;
    for (size_t i = 0; i < server.held_count; ++i) {
        act(bus, server.held[i].caller, server.held[i].id);
        free(server.held[i].caller);
    }
    server.held_count = 0;
    return 0;
}

/* Takes a negative errno, as sd-bus and sd-event return, and gives main() its exit status. */
static int fail(const char *what, int r)
{
    fprintf(stderr, "bench-notification-server: %s: %s\n", what, strerror(-r));
    return 1;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--signals-first") == 0) server.signals_first = 1;
        else if (strcmp(argv[i], "--unicast") == 0) server.unicast = 1;
        else if (strcmp(argv[i], "--hold") == 0) server.hold = 1;
        else {
            fprintf(stderr, "usage: %s [--signals-first] [--unicast] [--hold]\n", argv[0]);
            return 2;
        }
    }
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGUSR1);
    /* sd-event receives signals through a signalfd, which needs them blocked. Blocking this early
       also keeps a SIGUSR1 sent during startup pending instead of letting it kill the process. */
    sigprocmask(SIG_BLOCK, &handled, NULL);

    sd_event *event = NULL;
    sd_bus *bus = NULL;
    int r = sd_event_default(&event);
    if (r < 0) return fail("event loop", r);
    if ((r = sd_bus_open_user(&bus)) < 0) return fail("session bus", r);
    /* The object is registered before the name is requested, so a client that finds the name also
       finds the methods. */
    if ((r = sd_bus_add_object_vtable(bus, NULL, PATH, INTERFACE, vtable, NULL)) < 0) return fail("object", r);
    /* Without flags the request fails if another server already owns the name, rather than
       queueing for it. */
    if ((r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0)) < 0) return fail("name", r);
    if ((r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL)) < 0) return fail("attach", r);
    /* With no handler given, sd-event ends the loop with the user data as exit code, here 0. */
    if ((r = sd_event_add_signal(event, NULL, SIGTERM, NULL, NULL)) < 0) return fail("SIGTERM", r);
    if ((r = sd_event_add_signal(event, NULL, SIGINT, NULL, NULL)) < 0) return fail("SIGINT", r);
    if ((r = sd_event_add_signal(event, NULL, SIGUSR1, on_release, bus)) < 0) return fail("SIGUSR1", r);
    /* Written last, once the name is owned and every signal has its source, so a parent may start
       clients or send SIGUSR1 on reading it. */
    printf("ready\n");
    fflush(stdout);
    r = sd_event_loop(event);
    /* Sends whatever is still queued before closing the connection. */
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    return r < 0 ? fail("event loop", r) : 0;
}
