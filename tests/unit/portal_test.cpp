// The portal's ActionInvoked read back into events, and the names the
// bridge gives the portal.
#include <dbus/dbus.h>

#include <gtest/gtest.h>

#include "portal_signals.h"

namespace bridge {
namespace {

// Where the platform data sits among the signal's parameters.
enum class Parameters { none, target, target_then_token, token_only, token_not_a_string };

// Builds the signal as the portal would send it: the id, the action name and an array of variants.
// The last argument decides which variants the array holds, in which order, and whether the token
// has the right type.
MessageHandle action_invoked(const char* id, const char* action, Parameters parameters)
{
    MessageHandle signal(dbus_message_new_signal(portal_path, portal_interface, "ActionInvoked"));
    // Containers are nested one iterator deep each and must be closed in the reverse order,
    // innermost first; a parent may not be appended to while its child is open.
    DBusMessageIter args, list, variant, dict, entry, value;
    dbus_message_iter_init_append(signal.get(), &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &id);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &action);
    // Opened for Parameters::none as well, so that an empty array is sent and the signature stays
    // "ssav".
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "v", &list);
    if (parameters == Parameters::target || parameters == Parameters::target_then_token) {
        const char* target = "1";
        dbus_message_iter_open_container(&list, DBUS_TYPE_VARIANT, "s", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &target);
        dbus_message_iter_close_container(&list, &variant);
    }
    // The token sits in a dictionary inside a variant, so five containers are open at once: list,
    // variant, dictionary, entry and value.
    if (parameters == Parameters::target_then_token || parameters == Parameters::token_only ||
        parameters == Parameters::token_not_a_string) {
        const char* key = "activation-token";
        const char* token = "tok";
        const dbus_uint32_t number = 7;
        const bool text = parameters != Parameters::token_not_a_string;
        dbus_message_iter_open_container(&list, DBUS_TYPE_VARIANT, "a{sv}", &variant);
        dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "{sv}", &dict);
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        // The variant's declared type has to match what is appended to it, so the same flag picks
        // both.
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, text ? "s" : "u", &value);
        if (text)
            dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &token);
        else
            dbus_message_iter_append_basic(&value, DBUS_TYPE_UINT32, &number);
        dbus_message_iter_close_container(&entry, &value);
        dbus_message_iter_close_container(&dict, &entry);
        dbus_message_iter_close_container(&variant, &dict);
        dbus_message_iter_close_container(&list, &variant);
    }
    dbus_message_iter_close_container(&args, &list);
    return signal;
}

// Keeps three outcomes apart: no value is a signal to ignore, a value holding an error is a failed
// read, and the rest is an event, shown as its output line.
std::string describe(const std::optional<Result<BridgeEvent>>& read)
{
    if (!read) return "ignored";
    return *read ? event_line(**read) : "error: " + read->error().to_string();
}

TEST(PortalAction, ReadsPressesOfOurIdWithTheTokenWhereAsked)
{
    // Three requests that differ in what they ask for. The cases below hold references to them, so
    // they have to live as long as the table.
    ShowRequest request{.title = "T", .body = "B", .actions = {"A", "B"}, .activation_token = true};
    ShowRequest without_token = request;
    without_token.activation_token = false;
    ShowRequest with_reply = without_token;
    with_reply.reply = ReplyRequest{.label = "Reply"};
    struct Case {
        const char* id;
        const char* action;
        Parameters parameters;
        const ShowRequest& request;
        std::string expected;
    };
    // The token is found whether it comes first or after the target, and is left out if the
    // request did not ask for it. A missing token or one of the wrong type costs only the token:
    // the press is still reported. The id has to match as a whole, so "our" is not "ours".
    const Case cases[] = {
        {"ours", "action-1", Parameters::target_then_token, request,
         "{\"event\":\"action\",\"index\":1,\"activation_token\":\"tok\"}\n"},
        {"ours", "default", Parameters::token_only, request, "{\"event\":\"click\",\"activation_token\":\"tok\"}\n"},
        {"ours", "action-1", Parameters::target, request, "{\"event\":\"action\",\"index\":1}\n"},
        {"ours", "action-1", Parameters::none, request, "{\"event\":\"action\",\"index\":1}\n"},
        {"ours", "action-0", Parameters::token_not_a_string, request, "{\"event\":\"action\",\"index\":0}\n"},
        {"ours", "action-1", Parameters::target_then_token, without_token, "{\"event\":\"action\",\"index\":1}\n"},
        {"ours", "inline-reply", Parameters::target, with_reply, "{\"event\":\"reply\"}\n"},
        {"ours", "inline-reply", Parameters::target, request, "ignored"},
        {"ours", "action-2", Parameters::target, request, "ignored"},
        {"ours", "app.open", Parameters::target, request, "ignored"},
        {"theirs", "default", Parameters::target, request, "ignored"},
        {"our", "default", Parameters::target, request, "ignored"},
    };
    for (const auto& c : cases) {
        const auto signal = action_invoked(c.id, c.action, c.parameters);
        EXPECT_EQ(describe(portal_action_event(signal.get(), "ours", c.request)), c.expected)
            << c.id << " " << c.action;
    }
}

// The body lacks the array, so its signature is "ss". The id can still be read, and it decides: a
// broken signal for another notification is ignored instead of being reported as a failure.
TEST(PortalAction, AMalformedSignalFailsOnlyWhenItNamesOurId)
{
    const ShowRequest request{.title = "T", .body = "B", .actions = {"A"}};
    for (const char* id : {"ours", "theirs"}) {
        MessageHandle signal(dbus_message_new_signal(portal_path, portal_interface, "ActionInvoked"));
        const char* action = "default";
        dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &id, DBUS_TYPE_STRING, &action, DBUS_TYPE_INVALID);
        EXPECT_EQ(describe(portal_action_event(signal.get(), "ours", request)),
                  std::string_view(id) == "ours" ? "error: message body has signature \"ss\", expected \"ssav\""
                                                 : "ignored");
    }
}

// The sender and the id are both part of the rule, so the bus delivers neither signals from other
// connections nor those for other ids.
TEST(PortalAction, TheRuleNamesThePortalAndOurIdOnly)
{
    EXPECT_EQ(portal_action_rule(":1.7", "nal-12-ab"),
              "type='signal',sender=':1.7',interface='org.freedesktop.portal.Notification',member='ActionInvoked',"
              "path='/org/freedesktop/portal/desktop',arg0='nal-12-ab'");
}

TEST(PortalNames, IdsHoldTheProcessAndRandomBitsInNameCharacters)
{
    std::array<std::uint8_t, 16> random{};
    // Only the first and last byte are set, which shows their order and the two digits for each
    // byte: 0xab opens the hex part as ab and 0x01 ends it as 01, its zero kept.
    random[0] = 0xab;
    random[15] = 0x01;
    EXPECT_EQ(portal_notification_id(4242, random), "nal-4242-ab000000000000000000000000000001");
    // Both calls come from one process, so the ids can differ only in the random part.
    EXPECT_NE(portal_notification_id(), portal_notification_id());
}

// Dots and hyphens belong to a themed name, while a path, a URI or an empty string is not one.
TEST(PortalNames, OnlyThemedIconNamesTravel)
{
    for (const char* themed : {"mail-unread", "org.example.Chat", "tavix-desktop"}) EXPECT_TRUE(is_themed_icon_name(themed));
    for (const char* other : {"", "/usr/share/icons/a.png", "file:///usr/share/icons/a.png", "https://x/a.png"})
        EXPECT_FALSE(is_themed_icon_name(other)) << other;
}

}  // namespace
}  // namespace bridge
