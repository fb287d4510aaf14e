/* What both floor clients share: the names, the bridge's match rules, and
 * the event lines they write. Header-only, so each floor stays one program. */
#ifndef FLOOR_H
#define FLOOR_H

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define NAME "org.freedesktop.Notifications"
#define PATH "/org/freedesktop/Notifications"
#define DAEMON "org.freedesktop.DBus"
#define DAEMON_PATH "/org/freedesktop/DBus"
#define SIGNAL_RULE(member)                                                                            \
    "type='signal',sender='" NAME "',interface='" NAME "',member='" member "',path='" PATH "'"

static const char *const match_rules[] = {
    "type='signal',sender='" DAEMON "',interface='" DAEMON "',member='NameOwnerChanged',path='" DAEMON_PATH
    "',arg0='" NAME "'",
    SIGNAL_RULE("ActionInvoked"),
    SIGNAL_RULE("NotificationClosed"),
};

static void say(const char *line) { (void)!write(STDOUT_FILENO, line, strlen(line)); }

/* By hand rather than with printf, which would map more of libc. */
static void say_shown(uint32_t id)
{
    char digits[10];
    int count = 0;
    do digits[count++] = (char)('0' + id % 10);
    while ((id /= 10) != 0);
    char line[64] = "{\"event\":\"shown\",\"notification_id\":";
    size_t length = strlen(line);
    while (count > 0) line[length++] = digits[--count];
    line[length++] = '}';
    line[length++] = '\n';
    line[length] = '\0';
    say(line);
}

#endif
