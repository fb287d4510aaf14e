/*
 * Finds the desktop portal and carries notifications to it as D-Bus calls. The probe yields a
 * Portal whose unique name then addresses the later calls and decides whose replies count. Both
 * ways of adding share one message builder, which writes the id and then a dictionary, entry by
 * entry; both ways of removing share another. Within each pair one function waits for the reply
 * and the other does not. The id has to be the same for adding, updating and removing, and nothing
 * here remembers it, so the caller keeps it together with the Portal.
 */
#include "portal_notification.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "protocol.h"
#include "service_owner.h"

namespace bridge {
namespace {

constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

// A message without a sender gives an empty string rather than null, which lets callers compare
// the result directly and lets probe_portal recognise that case.
std::string sender_of(DBusMessage* message)
{
    const char* sender = dbus_message_get_sender(message);
    return sender ? sender : "";
}

// Reads the version property at `destination`; the reply that `believe`
// accepts decides.
Availability<Portal> read_version(Bus& bus, const char* destination, const ReplyCheck& believe)
{
    const auto unavailable = std::unexpected(NotAvailable{reason::capabilities_unavailable});
    auto call = new_method_call(destination, portal_path, properties_interface, "Get");
    const char* interface = portal_interface;
    const char* property = "version";
    // libdbus takes strings by the address of the pointer, which is why both constants are first
    // put into local variables.
    if (!call || !dbus_message_append_args(call->get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                           DBUS_TYPE_INVALID))
        return unavailable;
    auto reply = call_method(bus, call->get(), believe);
    // Recursing is valid only into a container, so the reply must be known to hold exactly one
    // variant before the iterators touch it.
    if (!reply || !dbus_message_has_signature(reply->get(), "v")) return unavailable;
    DBusMessageIter iter, value;
    dbus_message_iter_init(reply->get(), &iter);
    dbus_message_iter_recurse(&iter, &value);
    // dbus_message_iter_get_basic writes as many bytes as the value's type has. Reading into a
    // dbus_uint32_t is correct only after this check.
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_UINT32) return unavailable;
    dbus_uint32_t version = 0;
    dbus_message_iter_get_basic(&value, &version);
    // The name kept is the reply's sender, not the destination: a question to the well-known name
    // comes back from a unique name such as ":1.7".
    return Portal{sender_of(reply->get()), version};
}

// Opens a{sv} entry `key` with a variant of `signature`; the caller fills
// the variant and closes both with close_entry.
bool open_entry(DBusMessageIter* dict, const char* key, const char* signature, DBusMessageIter* entry,
                DBusMessageIter* value)
{
    return dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, entry) &&
           dbus_message_iter_append_basic(entry, DBUS_TYPE_STRING, &key) &&
           dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, signature, value);
}

bool close_entry(DBusMessageIter* dict, DBusMessageIter* entry, DBusMessageIter* value)
{
    // Containers close in the reverse order of opening: the variant into its entry, then the entry
    // into the dictionary.
    return dbus_message_iter_close_container(entry, value) && dbus_message_iter_close_container(dict, entry);
}

// One a{sv} entry whose value is a string.
Result<> string_entry(DBusMessageIter* dict, const char* key, const std::string& text)
{
    DBusMessageIter entry, value;
    if (!open_entry(dict, key, DBUS_TYPE_STRING_AS_STRING, &entry, &value)) return std::unexpected(out_of_memory());
    if (auto appended = append_string(&value, text); !appended) {
        // The variant has no value yet and so cannot be closed properly. Both containers are
        // abandoned instead, the inner one first, and the error from append_string goes up
        // unchanged.
        dbus_message_iter_abandon_container(&entry, &value);
        dbus_message_iter_abandon_container(dict, &entry);
        return appended;
    }
    if (!close_entry(dict, &entry, &value)) return std::unexpected(out_of_memory());
    return {};
}

// "icon": a serialized themed icon, ("themed", [name]).
Result<> icon_entry(DBusMessageIter* dict, const std::string& name)
{
    // One iterator for each level of nesting. For the name "mail-unread" the result is the entry
    // "icon" with the struct ("themed", variant of ["mail-unread"]). The inner variant is declared
    // as "as" because the name travels as a list, here with one element.
    DBusMessageIter entry, value, icon, names_variant, names;
    const char* kind = "themed";
    if (!open_entry(dict, "icon", "(sv)", &entry, &value) ||
        !dbus_message_iter_open_container(&value, DBUS_TYPE_STRUCT, nullptr, &icon) ||
        !dbus_message_iter_append_basic(&icon, DBUS_TYPE_STRING, &kind) ||
        !dbus_message_iter_open_container(&icon, DBUS_TYPE_VARIANT, "as", &names_variant) ||
        !dbus_message_iter_open_container(&names_variant, DBUS_TYPE_ARRAY, "s", &names))
        return std::unexpected(out_of_memory());
    if (auto appended = append_string(&names, name); !appended) return appended;
    if (!dbus_message_iter_close_container(&names_variant, &names) ||
        !dbus_message_iter_close_container(&icon, &names_variant) ||
        !dbus_message_iter_close_container(&value, &icon) ||
        !close_entry(dict, &entry, &value))
        return std::unexpected(out_of_memory());
    return {};
}

// The texts of one button, filled by portal_buttons and written out by buttons_entry.
struct PortalButton {
    std::string label, action, target;
};

// "buttons": aa{sv}, each with label, action and target.
Result<> buttons_entry(DBusMessageIter* dict, const std::vector<PortalButton>& buttons)
{
    DBusMessageIter entry, value, list;
    // For an array libdbus wants the signature of the element, so each level drops one "a":
    // "aa{sv}" for the variant, "a{sv}" for the list, "{sv}" for one button. Without buttons the
    // list is still written, as an empty array.
    if (!open_entry(dict, "buttons", "aa{sv}", &entry, &value) ||
        !dbus_message_iter_open_container(&value, DBUS_TYPE_ARRAY, "a{sv}", &list))
        return std::unexpected(out_of_memory());
    for (const auto& button : buttons) {
        DBusMessageIter fields;
        if (!dbus_message_iter_open_container(&list, DBUS_TYPE_ARRAY, "{sv}", &fields))
            return std::unexpected(out_of_memory());
        Result<> added = string_entry(&fields, "label", button.label);
        if (added) added = string_entry(&fields, "action", button.action);
        if (added) added = string_entry(&fields, "target", button.target);
        if (!added) return added;
        if (!dbus_message_iter_close_container(&list, &fields)) return std::unexpected(out_of_memory());
    }
    if (!dbus_message_iter_close_container(&value, &list) || !close_entry(dict, &entry, &value))
        return std::unexpected(out_of_memory());
    return {};
}

// Two actions "Open" and "Later" plus a reply give three buttons: action-0 with target "0",
// action-1 with target "1", and the reply key with target "reply". The number is the position in
// request.actions, and portal_action_event hands the key that comes back to event_for_action_key
// along with the number of actions, so both sides must use the same order.
std::vector<PortalButton> portal_buttons(const ShowRequest& request)
{
    std::vector<PortalButton> buttons;
    for (std::size_t i = 0; i < request.actions.size(); ++i)
        buttons.push_back({request.actions[i], "action-" + std::to_string(i), std::to_string(i)});
    if (request.reply) buttons.push_back({request.reply->label, std::string(reply_action_key), "reply"});
    return buttons;
}

Result<> append_notification_dict(DBusMessageIter* args, const ShowRequest& request)
{
    DBusMessageIter dict;
    if (!dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{sv}", &dict))
        return std::unexpected(out_of_memory());
    // The default stands in only for a missing icon. A given path or URI is not replaced by it;
    // the "icon" entry is then left out.
    const std::string icon = request.app_icon.value_or(std::string(default_app_icon));
    // Each step runs only if the one before succeeded, so the first error is the one returned and
    // nothing more is appended after it.
    Result<> added = string_entry(&dict, "title", request.title);
    if (added) added = string_entry(&dict, "body", request.body);
    if (added && is_themed_icon_name(icon)) added = icon_entry(&dict, icon);
    if (added && request.urgency)
        added = string_entry(&dict, "priority", std::string(portal_priority(*request.urgency)));
    if (added) added = string_entry(&dict, "default-action", std::string(portal_default_action));
    if (added) added = string_entry(&dict, "default-action-target", std::string(portal_default_action));
    if (added) added = buttons_entry(&dict, portal_buttons(request));
    if (!added) return added;
    if (!dbus_message_iter_close_container(args, &dict)) return std::unexpected(out_of_memory());
    return {};
}

// Accepts any reply from the portal, errors included, and from the bus daemon only an error: the
// daemon answers in the portal's place when that connection is gone. The check holds a reference
// to unique_name, so the string must live as long as the check may be called.
ReplyCheck from_portal(const std::string& unique_name)
{
    return [&unique_name](DBusMessage* reply) {
        return sender_of(reply) == unique_name ||
               (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR && from_bus_daemon(reply));
    };
}

// Addresses the unique name, so a connection that takes over the portal's well-known name later
// does not receive the call. A message whose arguments could not be completed is dropped here and
// not sent.
Result<MessageHandle> add_call(const Portal& portal, const std::string& id, const ShowRequest& request)
{
    auto call = new_method_call(portal.unique_name.c_str(), portal_path, portal_interface, "AddNotification");
    if (!call) return call;
    if (auto appended = append_portal_notification(call->get(), id, request); !appended)
        return std::unexpected(appended.error());
    return call;
}

// RemoveNotification(id) for the portal that showed the notification, or
// for the portal's name once that one has left the bus.
std::optional<MessageHandle> remove_call(const Portal& portal, bool portal_left, const std::string& id)
{
    // A bus does not give a unique name out again, so after the portal has left, a call to it
    // would reach nobody.
    const char* destination = portal_left ? portal_name : portal.unique_name.c_str();
    auto call = new_method_call(destination, portal_path, portal_interface, "RemoveNotification");
    const char* text = id.c_str();
    if (!call || !dbus_message_append_args(call->get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
        return std::nullopt;
    return std::move(*call);
}

}  // namespace

// Reads the version at most twice. If ":1.7" answers and the daemon names ":1.7" as owner, the
// first answer stands. If ":1.9" answered, or the answer was unusable, the owner ":1.7" is asked
// directly and only its reply decides.
Availability<Portal> probe_portal(Bus& bus)
{
    // Set by the check below as soon as a reply comes in, so the sender is known even when
    // read_version turns the reply down, for example for a wrong signature.
    std::string answered_by;
    auto first = read_version(bus, portal_name, [&answered_by](DBusMessage* reply) {
        answered_by = sender_of(reply);
        return true;
    });
    // No portal at all: the bus daemon (or a filtering proxy, which sends
    // without a sender) said so, and nobody else needs asking.
    if (!first && (answered_by.empty() || answered_by == bus_daemon_name)) return first;
    // Asked after the first read, because that read may have started the portal; before it the
    // name might have had no owner.
    std::optional<std::string> owner;
    if (auto reply = call_daemon(bus, "GetNameOwner", portal_name); reply) owner = owner_in_reply(reply->get());
    // The owner's text becomes the destination of the next call, where libdbus requires a valid
    // bus name.
    if (!owner || !dbus_validate_bus_name(owner->c_str(), nullptr))
        return std::unexpected(NotAvailable{reason::capabilities_unavailable});
    if (first && first->unique_name == *owner) return first;
    return read_version(bus, owner->c_str(), from_portal(*owner));
}

// Process id 42 gives "nal-42-" followed by 32 hex digits. Each byte takes exactly two digits,
// high half first (0xA7 becomes "a7"), so different random parts always give different ids.
std::string portal_notification_id(std::uint32_t pid, const std::array<std::uint8_t, 16>& random)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "nal-" + std::to_string(pid) + "-";
    for (const auto byte : random) {
        id += hex[byte >> 4];
        id += hex[byte & 0xF];
    }
    return id;
}

std::string portal_notification_id()
{
    std::array<std::uint8_t, 16> random{};
    // A short count is treated like a failure: the fallback then overwrites all 16 bytes.
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // Without the kernel's randomness, the clock's nanoseconds still
        // keep apart two bridges of one process id (another pid namespace).
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Seconds fill the first eight bytes and nanoseconds the last eight, lowest byte first: a
        // tv_nsec of 0x1234 puts 0x34 into random[8] and 0x12 into random[9].
        for (std::size_t i = 0; i < 8; ++i) {
            random[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now.tv_sec) >> (8 * i));
            random[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now.tv_nsec) >> (8 * i));
        }
    }
    return portal_notification_id(static_cast<std::uint32_t>(::getpid()), random);
}

std::string_view portal_priority(Urgency urgency)
{
    switch (urgency) {
    case Urgency::low: return "low";
    case Urgency::normal: return "normal";
    case Urgency::critical: return "urgent";
    }
    // Reached only by a value that none of the cases names.
    return "normal";
}

bool is_themed_icon_name(std::string_view icon)
{
    return !icon.empty() && !icon.starts_with('/') && icon.find("://") == std::string_view::npos;
}

// Expects a call without arguments, since appending starts at the end of what is there; the
// finished body is "sa{sv}". After a failure the message holds only part of it and must not be
// sent.
Result<> append_portal_notification(DBusMessage* call, const std::string& id, const ShowRequest& request)
{
    DBusMessageIter args;
    dbus_message_iter_init_append(call, &args);
    if (auto appended = append_string(&args, id); !appended) return appended;
    return append_notification_dict(&args, request);
}

Result<> add_portal_notification(Bus& bus, const Portal& portal, const std::string& id, const ShowRequest& request)
{
    auto call = add_call(portal, id, request);
    if (!call) return std::unexpected(call.error());
    auto reply = call_method(bus, call->get(), from_portal(portal.unique_name));
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Result<std::unique_ptr<PendingCall>> send_portal_notification(Bus& bus, const Portal& portal, const std::string& id,
                                                              const ShowRequest& request)
{
    auto call = add_call(portal, id, request);
    if (!call) return std::unexpected(call.error());
    // The check refers to portal.unique_name without copying it, so the caller's Portal must stay
    // alive while the pending call may still use the check.
    return PendingCall::send(bus, call->get(), from_portal(portal.unique_name));
}

void remove_portal_notification(Bus& bus, const Portal& portal, bool portal_left, const std::string& id)
{
    auto call = remove_call(portal, portal_left, id);
    if (!call) return;
    // After the portal has left, the unique name of whoever answers for it is not known
    // beforehand, so the check below accepts any reply and this name stays unused.
    const std::string believed = portal_left ? std::string() : portal.unique_name;
    [[maybe_unused]] auto ignored = call_method(bus, call->get(), [&](DBusMessage* reply) {
        return portal_left || sender_of(reply) == believed ||
               (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR && from_bus_daemon(reply));
    });
}

void remove_portal_notification_without_waiting(Bus& bus, const Portal& portal, bool portal_left,
                                                const std::string& id)
{
    auto call = remove_call(portal, portal_left, id);
    if (!call) return;
    [[maybe_unused]] auto ignored = send_without_waiting(bus, call->get());
}

}  // namespace bridge
