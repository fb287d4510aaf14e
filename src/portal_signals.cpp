/*
 * Turns the portal's signals about one notification into bridge events. Subscribing installs a
 * listener and two match rules, then checks that the portal still owns its name. From then on the
 * listener passes messages to keep(), which either records that the portal has left or queues an
 * event, and take() hands the queued events out in order of arrival.
 */
#include "portal_signals.h"

#include <cstring>

#include "service_owner.h"

namespace bridge {
namespace {

// Limited by arg0 to the portal's well-known name. Which owner left is not part of the rule;
// keep() compares that.
const std::string owner_change_rule =
    std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='") +
    portal_name + "'";

// The activation token among the signal's parameters: the platform data is
// the vardict among them (after the target), with "activation-token".
std::optional<std::string> token_in(DBusMessageIter* parameters)
{
    // With the parameters ["0", {"activation-token": "abc"}] the first variant has signature "s"
    // and is skipped, and the second yields "abc".
    for (; dbus_message_iter_get_arg_type(parameters) == DBUS_TYPE_VARIANT; dbus_message_iter_next(parameters)) {
        DBusMessageIter value, dict;
        dbus_message_iter_recurse(parameters, &value);
        const char* signature = dbus_message_iter_get_signature(&value);
        const bool vardict = signature && std::strcmp(signature, "a{sv}") == 0;
        // libdbus allocates the signature for the caller, so it is freed here before either way
        // on; dbus_free accepts null.
        dbus_free(const_cast<char*>(signature));
        if (!vardict) continue;
        dbus_message_iter_recurse(&value, &dict);
        for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
            DBusMessageIter entry, field;
            dbus_message_iter_recurse(&dict, &entry);
            const char* key = nullptr;
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &field);
            if (std::strcmp(key, "activation-token") != 0 || dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING)
                continue;
            const char* token = nullptr;
            dbus_message_iter_get_basic(&field, &token);
            // The pointer refers to memory inside the message, hence the copy.
            return std::string(token);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Result<BridgeEvent>> portal_action_event(DBusMessage* signal, const std::string& id,
                                                       const ShowRequest& request)
{
    // The id is read first: a malformed signal about another notification
    // is none of our business.
    const char* named = first_string(signal);
    if (!named || id != named) return std::nullopt;
    // From here on the signal is about our notification, so a wrong signature becomes an error for
    // the caller instead of being ignored. The reads below rely on this check.
    if (auto typed = expect_signature(signal, "ssav"); !typed)
        return Result<BridgeEvent>(std::unexpected(typed.error()));
    DBusMessageIter iter, parameters;
    dbus_message_iter_init(signal, &iter);
    dbus_message_iter_next(&iter);
    const char* action = nullptr;
    dbus_message_iter_get_basic(&iter, &action);
    auto event = event_for_action_key(action, request.actions.size(), request.reply.has_value());
    if (!event) return std::nullopt;
    // The portal has no reply field: its reply button carries no text.
    if (request.activation_token) {
        dbus_message_iter_next(&iter);
        dbus_message_iter_recurse(&iter, &parameters);
        if (auto token = token_in(&parameters))
            std::visit(
                [&token](auto& e) {
                    // Events of a type without an activation_token field pass through unchanged.
                    if constexpr (requires { e.activation_token; }) e.activation_token = std::move(token);
                },
                *event);
    }
    return Result<BridgeEvent>(std::move(*event));
}

// The id goes between the quotes unescaped, which works because portal_notification_id produces
// only letters, digits and hyphens.
std::string portal_action_rule(const std::string& portal_unique_name, const std::string& id)
{
    return "type='signal',sender='" + portal_unique_name + "',interface='" + portal_interface +
           "',member='ActionInvoked',path='" + portal_path + "',arg0='" + id + "'";
}

Result<std::unique_ptr<PortalSignals>> PortalSignals::subscribe(Bus& bus, const Portal& portal, const std::string& id,
                                                                const ShowRequest& request)
{
    constexpr const char* context = "failed to subscribe to notification actions";
    std::unique_ptr<PortalSignals> signals(new PortalSignals(portal, id, request));
    // Listening starts before the rules are added, so the first matching signal already finds its
    // receiver. The raw pointer stays valid when the unique_ptr is returned, as the object itself
    // does not move.
    signals->listening_ = bus.listen([raw = signals.get()](DBusMessage* message) { raw->keep(message); });
    if (auto added = call_daemon(bus, "AddMatch", owner_change_rule.c_str()); !added) return fail(context, added);
    const std::string rule = portal_action_rule(portal.unique_name, id);
    if (auto added = call_daemon(bus, "AddMatch", rule.c_str()); !added) return fail(context, added);
    // A portal that left between the probe and the owner-change rule is
    // seen here; one that leaves later, by the rule.
    auto owner = call_daemon(bus, "GetNameOwner", portal_name);
    // A failed answer on a live connection means that the name has no usable owner, which counts
    // as the portal having left; only a lost connection fails the subscription.
    if (!owner && !bus.connected()) return fail(context, owner);
    if (!owner || owner_in_reply(owner->get()) != portal.unique_name) signals->portal_left_ = true;
    return signals;
}

// The queue must not be empty: front() on an empty one is undefined.
Result<BridgeEvent> PortalSignals::take()
{
    Result<BridgeEvent> next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

void PortalSignals::keep(DBusMessage* message)
{
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return;
    if (dbus_message_is_signal(message, bus_daemon_interface, "NameOwnerChanged") && from_bus_daemon(message) &&
        dbus_message_has_signature(message, "sss")) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        // The old owner decides: a change from ":1.7" to ":1.9" or to nobody counts when ours was
        // ":1.7", a later change from ":1.9" does not.
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                  DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
            std::strcmp(name, portal_name) == 0 && portal_.unique_name == old_owner)
            portal_left_ = true;
        return;
    }
    const char* sender = dbus_message_get_sender(message);
    // A match rule adds signals but does not keep out those sent directly to this connection, so
    // sender, path and member are checked again.
    if (!sender || portal_.unique_name != sender || !dbus_message_has_path(message, portal_path) ||
        !dbus_message_is_signal(message, portal_interface, "ActionInvoked"))
        return;
    auto event = portal_action_event(message, id_, *request_);
    if (!event) return;
    // A full queue loses its oldest event, which bounds the memory and keeps the latest presses.
    if (queue_.size() >= most_kept) queue_.pop_front();
    queue_.push_back(std::move(*event));
}

}  // namespace bridge
