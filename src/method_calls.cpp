/*
 * Turns each method call read from the bus into at most one reply message. answer_method_calls
 * listens to all messages and passes the method calls to answer_to, which chooses between the Peer
 * replies and an error. A failed allocation leaves an empty handle, and the listener then sends
 * nothing.
 */
#include "method_calls.h"

#include <cstring>
#include <memory>
#include <string>

namespace bridge {
namespace {

constexpr const char* peer_interface = "org.freedesktop.DBus.Peer";

// D-Bus lets a caller leave the interface out, so a null one matches too. The signature must be
// empty: a Ping with arguments falls through to unknown_method.
bool is_peer_method(DBusMessage* call, const char* member)
{
    const char* interface = dbus_message_get_interface(call);
    return (!interface || std::strcmp(interface, peer_interface) == 0) && dbus_message_has_member(call, member) &&
           dbus_message_has_signature(call, "");
}

MessageHandle machine_id_reply(DBusMessage* call)
{
    BusError error;
    const std::unique_ptr<char, decltype(&dbus_free)> id(dbus_try_get_local_machine_id(error.get()), &dbus_free);
    if (!id) return MessageHandle(dbus_message_new_error(call, DBUS_ERROR_FAILED, "no machine id"));
    MessageHandle reply(dbus_message_new_method_return(call));
    const char* text = id.get();
    // A return without its string would break GetMachineId's signature, so it is dropped.
    if (reply && !dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) reply.reset();
    return reply;
}

MessageHandle unknown_method(DBusMessage* call)
{
    // These getters return null for an absent header field, which std::string cannot be built
    // from.
    const auto or_none = [](const char* text) { return std::string(text ? text : "(none)"); };
    const std::string text = "Method \"" + or_none(dbus_message_get_member(call)) + "\" with signature \"" +
                             or_none(dbus_message_get_signature(call)) + "\" on interface \"" +
                             or_none(dbus_message_get_interface(call)) + "\" doesn't exist";
    return MessageHandle(dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, text.c_str()));
}

}  // namespace

MessageHandle answer_to(DBusMessage* call)
{
    if (dbus_message_get_no_reply(call)) return MessageHandle();
    if (is_peer_method(call, "Ping")) return MessageHandle(dbus_message_new_method_return(call));
    if (is_peer_method(call, "GetMachineId")) return machine_id_reply(call);
    return unknown_method(call);
}

Bus::Listening answer_method_calls(Bus& bus)
{
    // The listener keeps a reference, so the bus must outlive the returned handle.
    return bus.listen([&bus](DBusMessage* message) {
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
        // Unsent for want of memory, the caller waits out its own timeout.
        if (const MessageHandle answer = answer_to(message)) dbus_connection_send(bus.get(), answer.get(), nullptr);
    });
}

}  // namespace bridge
