#include "server_signals.h"

#include <cstring>
#include <string>

#include "request.h"

namespace bridge {
namespace {

std::string signal_rule(const char* member)
{
    return "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
           "member='" + std::string(member) + "',path='/org/freedesktop/Notifications'";
}

}  // namespace

Result<ServerSignal> decode_signal(DBusMessage* signal, bool action)
{
    const char* signature = action ? "us" : "uu";
    DBusMessageIter iter;
    if (!dbus_message_iter_init(signal, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32) {
        auto typed = expect_signature(signal, signature);
        return std::unexpected(std::move(typed.error()));
    }
    ServerSignal decoded;
    dbus_uint32_t id = 0;
    dbus_message_iter_get_basic(&iter, &id);
    decoded.notification_id = id;
    if (auto typed = expect_signature(signal, signature); !typed) {
        decoded.malformed = std::move(typed.error());
        return decoded;
    }
    dbus_message_iter_next(&iter);
    if (action) {
        // A key libdbus cannot hand over is no key of ours.
        const char* key = nullptr;
        if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&iter, &key);
        if (key) decoded.event = event_for_action_key(key, max_actions);
    }
    return decoded;
}

Result<std::unique_ptr<Subscription>> Subscription::start(Bus& bus, const char* member, ServiceOwner& owner)
{
    std::unique_ptr<Subscription> subscription(new Subscription(bus, member, owner));
    if (!owner.watching())
        if (auto watched = owner.watch(bus); !watched) return std::unexpected(std::move(watched.error()));
    subscription->listening_ = bus.listen([raw = subscription.get()](DBusMessage* message) { raw->take(message); });

    if (auto learned = owner.learn(bus); !learned) return std::unexpected(std::move(learned.error()));
    const std::string rule = signal_rule(member);
    if (auto added = call_daemon(bus, "AddMatch", rule.c_str()); !added)
        return std::unexpected(std::move(added.error()));
    subscription->complete_ = true;
    return subscription;
}

void Subscription::take(DBusMessage* message)
{
    if (!complete_ || !dbus_message_is_signal(message, notifications_interface, member_) ||
        !owner_.is(dbus_message_get_sender(message)) || !dbus_message_has_path(message, notifications_path))
        return;
    const bool action = std::strcmp(member_, "ActionInvoked") == 0;
    queue_.push_back({owner_.next_arrival(), decode_signal(message, action)});
}

std::optional<SignalItem> Subscription::try_next()
{
    if (!queue_.empty()) {
        SignalItem next(std::move(queue_.front().signal));
        queue_.pop_front();
        return next;
    }
    if (!bus_.connected()) return SignalItem(StreamEnded{});
    if (owner_.gone()) return SignalItem(ServerGone{});
    return std::nullopt;
}

std::optional<std::uint64_t> Subscription::next_arrival() const
{
    if (queue_.empty()) return std::nullopt;
    return queue_.front().arrival;
}

}  // namespace bridge
