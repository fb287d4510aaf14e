#include "server_signals.h"

#include <algorithm>
#include <string>
#include <utility>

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
    {"ActivationToken", "us", "failed to subscribe to activation tokens"},
    {"NotificationReplied", "us", "failed to subscribe to notification replies"},
}};

const MemberInfo& info(SignalMember member) { return members[static_cast<std::size_t>(member)]; }

// The bytes of the texts a kept signal holds that the server chose the
// length of: a reply's text and a token. An action key is kept as its
// meaning, a few bytes whatever its length.
std::size_t text_bytes(const KeptSignal& kept)
{
    if (!kept.signal) return 0;
    std::size_t bytes = kept.signal->activation_token ? kept.signal->activation_token->size() : 0;
    if (const auto* reply = kept.signal->event ? std::get_if<event::Reply>(&*kept.signal->event) : nullptr)
        bytes += reply->text ? reply->text->size() : 0;
    return bytes;
}

std::string signal_rule(const char* member)
{
    return "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
           "member='" + std::string(member) + "',path='/org/freedesktop/Notifications'";
}

}  // namespace

Result<ServerSignal> decode_signal(DBusMessage* message, SignalMember member, const ShowRequest& request)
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
    // A text libdbus cannot hand over is no key, token or reply of ours.
    const char* text = nullptr;
    if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&iter, &text);
    if (!text) return decoded;
    switch (member) {
    case SignalMember::action_invoked:
        decoded.event = event_for_action_key(text, request.actions.size(), request.reply.has_value());
        break;
    case SignalMember::activation_token: decoded.activation_token = text; break;
    case SignalMember::notification_replied: decoded.event = event::Reply{text}; break;
    case SignalMember::notification_closed:
    case SignalMember::member_count: break;
    }
    return decoded;
}

Result<std::unique_ptr<ServerSignals>> ServerSignals::subscribe(Bus& bus, ServiceOwner& owner,
                                                                const ShowRequest& request)
{
    std::unique_ptr<ServerSignals> signals(new ServerSignals(owner, request));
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
    // The owner is known by now, and these two only add to what the server
    // says about the same notification. Some servers send either signal to
    // the caller alone, which reaches us whatever the rules; the rule is
    // for those that broadcast.
    for (const auto& [member, wanted] : {std::pair{SignalMember::activation_token, request.activation_token},
                                        std::pair{SignalMember::notification_replied, request.reply.has_value()}}) {
        if (!wanted) continue;
        if (auto added = signals->add_rule(bus, member); !added) return fail(info(member).subscribe_context, added);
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
        auto decoded = decode_signal(message, member, *request_);
        // A token or a reply that cannot be read is ignored, whoever it names.
        const bool optional = member == SignalMember::activation_token || member == SignalMember::notification_replied;
        if (optional && (!decoded || decoded->malformed)) return;
        KeptSignal kept{member, std::move(decoded)};
        if (!concerns_us(kept)) return;
        text_bytes_ += text_bytes(kept);
        queue_.push_back(std::move(kept));
        while (!our_id_ && queue_.size() > 1 &&
               (queue_.size() > most_kept_before_id || text_bytes_ > most_text_bytes_before_id))
            drop_oldest();
        return;
    }
}

KeptSignal ServerSignals::take()
{
    KeptSignal next = std::move(queue_.front());
    queue_.pop_front();
    text_bytes_ -= text_bytes(next);
    return next;
}

void ServerSignals::drop_oldest() { take(); }

// After the Notify reply only our notification's signals stay queued, a
// handful at most: a look through them is all a question needs.
bool ServerSignals::holds(SignalMember member) const
{
    return std::ranges::any_of(queue_, [member](const KeptSignal& kept) { return kept.member == member; });
}

bool ServerSignals::concerns_us(const KeptSignal& kept) const
{
    return !our_id_ || !kept.signal || kept.signal->notification_id == *our_id_;
}

void ServerSignals::id_known(std::uint32_t id)
{
    our_id_ = id;
    std::erase_if(queue_, [this](const KeptSignal& kept) {
        if (concerns_us(kept)) return false;
        text_bytes_ -= text_bytes(kept);
        return true;
    });
}

void ServerSignals::notification_changed(std::uint32_t old_id, std::uint32_t new_id, const ShowRequest& request)
{
    for (auto& kept : queue_)
        if (!kept.arrived_for) kept.arrived_for = old_id;
    our_id_ = new_id;
    request_ = &request;
}

}  // namespace bridge
