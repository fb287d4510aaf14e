/*
 * Keeps track of the connection that owns the notification service's name and builds the check
 * that replies from that service must pass. The owner comes from GetNameOwner replies through
 * set() and from NameOwnerChanged signals through change(), both of which write owner_ until pin()
 * fixes it. change() also counts every signal it is given, which lets learn() notice one that
 * arrives while it waits.
 */
#include "service_owner.h"

#include <cstring>

namespace bridge {
namespace {

constexpr const char* owner_change_rule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='org.freedesktop.Notifications'";

}  // namespace

Result<MessageHandle> call_daemon(Bus& bus, const char* member, const char* argument,
                                  const std::function<bool()>& stop)
{
    auto call = new_method_call(bus_daemon_name, bus_daemon_path, bus_daemon_interface, member);
    if (!call) return call;
    if (!dbus_message_append_args(call->get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))
        return std::unexpected(out_of_memory());
    return call_method(bus, call->get(), from_bus_daemon, stop);
}

std::optional<std::string> owner_in_reply(DBusMessage* reply)
{
    if (!dbus_message_has_signature(reply, "s")) return std::nullopt;
    return first_string(reply);
}

void ServiceOwner::set(std::optional<std::string> owner)
{
    if (!pinned_) owner_ = std::move(owner);
}

// An empty new_owner means the name is now free, so owner_ becomes none. Once pinned to ":1.5", a
// change from ":1.5" to ":1.9" leaves owner_ alone and sets lost_name_.
void ServiceOwner::change(const char* old_owner, const char* new_owner)
{
    ++changes_;
    if (!pinned_)
        owner_ = *new_owner ? std::optional<std::string>(new_owner) : std::nullopt;
    else if (is(old_owner))
        lost_name_ = true;
}

void ServiceOwner::pin(std::string shown_by)
{
    // The name may have moved on between the reply and its handling.
    lost_name_ = !is(shown_by.c_str());
    // Must follow the comparison, which needs both the previous owner_ and shown_by before it is
    // moved from.
    owner_ = std::move(shown_by);
    pinned_ = true;
}

Result<> ServiceOwner::watch(Bus& bus)
{
    if (auto added = call_daemon(bus, "AddMatch", owner_change_rule); !added)
        return std::unexpected(std::move(added.error()));
    // The listener captures this object's address, so the object must stay in place while the
    // listener is registered.
    listening_ = bus.listen([this](DBusMessage* message) { take_owner_change(message); });
    return {};
}

// Only the bus daemon itself can send as org.freedesktop.DBus, so a peer
// cannot forge an owner change.
void ServiceOwner::take_owner_change(DBusMessage* message)
{
    if (!dbus_message_is_signal(message, bus_daemon_interface, "NameOwnerChanged") || !from_bus_daemon(message) ||
        !dbus_message_has_path(message, bus_daemon_path) || !dbus_message_has_signature(message, "sss"))
        return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // The strings belong to the message; change() copies what it keeps. Without the name check,
    // another service's owner change would overwrite owner_.
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
        std::strcmp(name, notifications_name) != 0)
        return;
    change(old_owner, new_owner);
}

Result<> ServiceOwner::learn(Bus& bus)
{
    // Taken before the call: if changes_ goes from 3 to 4 during the wait, the stop condition
    // turns true and the signal's owner is kept.
    const std::uint64_t changes_before = changes_;
    auto reply = call_daemon(bus, "GetNameOwner", notifications_name,
                             [this, changes_before] { return changes_ != changes_before; });
    if (!reply) {
        if (!bus.connected()) return std::unexpected(reply.error());
        set(std::nullopt);
        return {};
    }
    // An empty handle: a change of owner came first and stands.
    if (*reply) set(owner_in_reply(reply->get()));
    return {};
}

// at_call is a copy made when the check is built, while owner is read at each reply, so the
// ServiceOwner must outlive the check. With ":1.5" at the call and ":1.9" now, a reply from either
// passes.
ReplyCheck from_service_owner(const ServiceOwner& owner)
{
    return [&owner, at_call = owner.current()](DBusMessage* reply) {
        const char* sender = dbus_message_get_sender(reply);
        if (owner.is(sender) || (sender && at_call && *at_call == sender)) return true;
        return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR && from_bus_daemon(reply);
    };
}

}  // namespace bridge
