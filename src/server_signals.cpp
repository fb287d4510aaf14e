#include "server_signals.h"

#include <string>

#include "request.h"

namespace bridge {
namespace {

struct MemberInfo {
    const char* name;
    const char* signature;
    const char* subscribe_context;
};

constexpr std::array<MemberInfo, signal_member_count> members = {{
    {"ActionInvoked", "us", "failed to subscribe to notification actions"},
    {"NotificationClosed", "uu", "failed to subscribe to notification closure"},
}};

const MemberInfo& info(SignalMember member) { return members[static_cast<std::size_t>(member)]; }

std::string signal_rule(const char* member)
{
    return "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
           "member='" + std::string(member) + "',path='/org/freedesktop/Notifications'";
}

}  // namespace

Result<ServerSignal> decode_signal(DBusMessage* message, SignalMember member, std::size_t action_count)
{
    const char* signature = info(member).signature;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32) {
        auto typed = expect_signature(message, signature);
        return std::unexpected(std::move(typed.error()));
    }
    ServerSignal decoded;
    dbus_uint32_t id = 0;
    dbus_message_iter_get_basic(&iter, &id);
    decoded.notification_id = id;
    if (auto typed = expect_signature(message, signature); !typed) {
        decoded.malformed = std::move(typed.error());
        return decoded;
    }
    dbus_message_iter_next(&iter);
    if (member == SignalMember::action_invoked) {
        // A key libdbus cannot hand over is no key of ours.
        const char* key = nullptr;
        if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&iter, &key);
        if (key) decoded.event = event_for_action_key(key, action_count);
    }
    return decoded;
}

Result<std::unique_ptr<ServerSignals>> ServerSignals::subscribe(Bus& bus, ServiceOwner& owner,
                                                                std::size_t action_count)
{
    std::unique_ptr<ServerSignals> signals(new ServerSignals(owner, action_count));
    // The owner watch comes first, so that no change of owner between the
    // daemon's answer and the rule goes unseen.
    if (auto watched = owner.watch(bus); !watched) return fail(info(SignalMember::action_invoked).subscribe_context, watched);
    signals->listening_ = bus.listen([raw = signals.get()](DBusMessage* message) { raw->keep(message); });
    // Each of the two members asks who owns the name before its rule goes
    // in, as the bridge always has; the bus sees the same conversation.
    for (const auto member : {SignalMember::action_invoked, SignalMember::notification_closed}) {
        auto added = owner.learn(bus);
        if (added) added = signals->add_rule(bus, member);
        if (!added) return fail(info(member).subscribe_context, added);
    }
    return signals;
}

Result<> ServerSignals::add_rule(Bus& bus, SignalMember member)
{
    const std::string rule = signal_rule(info(member).name);
    if (auto added = call_daemon(bus, "AddMatch", rule.c_str()); !added) return std::unexpected(std::move(added.error()));
    subscribed_[index(member)] = true;
    return {};
}

void ServerSignals::keep(DBusMessage* message)
{
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL || !owner_.is(dbus_message_get_sender(message)) ||
        !dbus_message_has_path(message, notifications_path) ||
        !dbus_message_has_interface(message, notifications_interface))
        return;
    for (std::size_t at = 0; at < signal_member_count; ++at) {
        const auto member = static_cast<SignalMember>(at);
        if (!subscribed_[at] || !dbus_message_has_member(message, info(member).name)) continue;
        queue_.push_back({member, decode_signal(message, member, action_count_)});
        ++queued_[at];
        return;
    }
}

KeptSignal ServerSignals::take()
{
    KeptSignal next = std::move(queue_.front());
    queue_.pop_front();
    --queued_[index(next.member)];
    return next;
}

void ServerSignals::notification_changed(std::uint32_t id, std::size_t action_count)
{
    for (auto& kept : queue_)
        if (!kept.arrived_for) kept.arrived_for = id;
    action_count_ = action_count;
}

}  // namespace bridge
