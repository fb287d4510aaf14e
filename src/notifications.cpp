/*
 * Talks to the desktop's notification server through sd-bus, from finding the session bus to
 * closing the notification. A ServiceOwner is shared by the subscriptions and the calls: it holds
 * the unique bus name whose replies and signals count, and from_service_owner turns it into a
 * check on replies. Subscriptions install a filter that feeds owner changes into that object and
 * queues the server's signals, already decoded, until try_next takes them. The filter can
 * therefore change the owner while a call is still waiting for its reply. show_notification pins
 * the owner to the connection that answered, so subscriptions should be started before it if early
 * signals are to be kept.
 */
#include "notifications.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "protocol.h"

namespace bridge {
namespace {

constexpr const char* daemon_path = "/org/freedesktop/DBus";
constexpr const char* daemon_interface = "org.freedesktop.DBus";

// The arg0 match limits the delivered owner changes to the notification service's name.
// take_owner_change compares the name again, because a filter sees whatever else the connection
// receives.
constexpr const char* owner_change_rule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='org.freedesktop.Notifications'";

// The daemon resolves the well-known name in the sender field to its current owner, but a
// delivered signal carries the sender's unique name, such as ":1.20". That is why on_message
// compares senders with the ServiceOwner and not with this name.
std::string signal_rule(std::string_view member)
{
    return "type='signal',sender='org.freedesktop.Notifications',interface='org.freedesktop.Notifications',"
           "member='" + std::string(member) + "',path='/org/freedesktop/Notifications'";
}

// A D-Bus address value: bytes outside the optionally-escaped set become %XX.
std::string escape_address_value(std::string_view value)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        // Through unsigned char, a byte above 0x7F stays positive, so the shift below gives an
        // index from 0 to 15 into the hex digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || std::strchr("-_/\\*.", byte) != nullptr;
        // strchr also finds the terminating NUL of its set, so a zero byte would count as plain
        // without the second test.
        if (plain && byte != '\0') {
            escaped += c;
        } else {
            // A space, 0x20, becomes "%20": the high four bits give '2' and the low four give '0'.
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xF];
        }
    }
    return escaped;
}

// Calls a bus daemon method that takes one string and accepts the answer only from the daemon. A
// `stop` that turns true ends the wait early; learn_owner relies on this and then receives an
// empty handle instead of a reply.
Result<MessageHandle> call_daemon(sd_bus* bus, const char* member, const char* argument,
                                  const std::function<bool()>& stop = {})
{
    auto call = new_method_call(bus, bus_daemon_name, daemon_path, daemon_interface, member);
    if (!call) return call;
    if (const int r = sd_bus_message_append(call->get(), "s", argument); r < 0)
        return std::unexpected(Error::from_errno(-r));
    return call_method(bus, call->get(), from_bus_daemon, stop);
}

// Reads a signal body only when its signature is exactly the expected one:
// sd-bus would otherwise accept extra trailing arguments.
Result<ServerSignal> decode_signal(sd_bus_message* signal, std::string_view member)
{
    const bool action = member == "ActionInvoked";
    // ActionInvoked carries the id and the action key, hence "us"; the other member carries the id
    // and a numeric reason, hence "uu".
    const char* signature = action ? "us" : "uu";
    if (auto typed = expect_signature(signal, signature); !typed) return std::unexpected(typed.error());
    sd_bus_message_rewind(signal, 1);
    ServerSignal decoded;
    int r = 0;
    if (action) {
        const char* key = nullptr;
        r = sd_bus_message_read(signal, signature, &decoded.notification_id, &key);
        // The key points into the message, so it is turned into an event here and not kept. For
        // the other member the event stays unset.
        if (r >= 0) decoded.event = event_for_action_key(key, max_actions);
    } else {
        std::uint32_t closed_reason = 0;
        r = sd_bus_message_read(signal, signature, &decoded.notification_id, &closed_reason);
    }
    if (r < 0) return std::unexpected(Error::from_errno(-r));
    return decoded;
}

// Waits for the daemon's reply, so on success the rule is already in force and a caller can rely
// on it for its next step.
Result<> add_match(sd_bus* bus, const char* rule)
{
    auto reply = call_daemon(bus, "AddMatch", rule);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace

std::string session_bus_address()
{
    // The variable already holds a complete address and is passed on unescaped, whereas
    // XDG_RUNTIME_DIR is a plain path that has to be escaped. A variable that is set but empty
    // still wins over the fallbacks.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
    if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"))
        return "unix:path=" + escape_address_value(runtime_dir) + "/bus";
    return "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
}

Availability<BusHandle> open_session_bus()
{
    const auto unavailable = std::unexpected(NotAvailable{reason::session_bus_unavailable});
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return unavailable;
    // Handed over at once, so the early returns below need no cleanup of their own.
    BusHandle bus(raw);
    const std::string address = session_bus_address();
    if (sd_bus_set_address(bus.get(), address.c_str()) < 0) return unavailable;
    // Makes sd-bus treat the other end as a bus daemon and send Hello when the connection starts,
    // so it has to be set before sd_bus_start.
    if (sd_bus_set_bus_client(bus.get(), 1) < 0) return unavailable;
    // Before the start, so that Hello too waits without a limit.
    if (sd_bus_set_method_call_timeout(bus.get(), no_timeout) < 0) return unavailable;
    if (sd_bus_start(bus.get()) < 0) return unavailable;
    // Starting only connects; asking for the unique name waits until
    // authentication and Hello are done, and fails if either did.
    const char* unique_name = nullptr;
    if (sd_bus_get_unique_name(bus.get(), &unique_name) < 0) return unavailable;
    return bus;
}

Result<MessageHandle> ServiceProxy::new_call(const char* member) const
{
    return new_method_call(bus_, notifications_name, notifications_path, notifications_interface, member);
}

namespace {

// Copies the name, since the pointer belongs to the message. A message without a sender gives an
// empty string.
std::string sender_of(sd_bus_message* message)
{
    const char* sender = sd_bus_message_get_sender(message);
    return sender ? sender : "";
}

// The unique name in the bus daemon's answer to GetNameOwner; none when the
// answer is not one string.
std::optional<std::string> owner_in_reply(sd_bus_message* reply)
{
    const char* owner = nullptr;
    if (sd_bus_message_has_signature(reply, "s") <= 0 || sd_bus_message_read(reply, "s", &owner) < 0)
        return std::nullopt;
    return owner;
}

// Sends one GetCapabilities and takes the first reply that `believe` accepts. A failed call, an
// error reply and a body that is not an array of strings all end in the same NotAvailable reason.
Availability<Capabilities> ask_capabilities(const ServiceProxy& service, const ReplyCheck& believe)
{
    const auto unavailable = std::unexpected(NotAvailable{reason::capabilities_unavailable});
    auto call = service.new_call("GetCapabilities");
    if (!call) return unavailable;
    auto reply = call_method(service.bus(), call->get(), believe);
    if (!reply || !expect_signature(reply->get(), "as")) return unavailable;
    char** list = nullptr;
    if (sd_bus_message_read_strv(reply->get(), &list) < 0) return unavailable;
    Capabilities capabilities;
    // The array and its strings are allocated for the caller, so each string is freed once copied
    // and the array after the loop. The pointer can still be null for an empty list, which the
    // first half of the condition covers.
    for (char** entry = list; entry && *entry; ++entry) {
        capabilities.list.emplace_back(*entry);
        std::free(*entry);
    }
    std::free(list);
    capabilities.answered_by = sender_of(reply->get());
    return capabilities;
}

}  // namespace

Availability<Capabilities> query_capabilities(const ServiceProxy& service)
{
    std::string answered_by;
    // Accepts whatever comes first but notes its sender, outside the result, so that the sender is
    // still known when the call ends in an error.
    auto first = ask_capabilities(service, [&answered_by](sd_bus_message* reply) {
        answered_by = sender_of(reply);
        return true;
    });
    // A yes is checked against the owner once the subscriptions know it. A
    // no ends the run at once, so it counts only from the bus daemon itself
    // or from the connection that the daemon names as the owner; any other
    // connection may have answered first.
    if ((first && supports_actions(first->list)) || answered_by == bus_daemon_name) return first;
    // A temporary owner, used for this check alone and never pinned. If the first "no" came from
    // ":1.50" and the daemon names ":1.20", the question is sent again and ":1.50" is no longer
    // believed. If no owner is learned, only an error from the bus daemon can end the second call.
    ServiceOwner owner;
    if (auto reply = call_daemon(service.bus(), "GetNameOwner", notifications_name); reply)
        owner.set(owner_in_reply(reply->get()));
    if (owner.is(answered_by.c_str())) return first;
    return ask_capabilities(service, from_service_owner(owner));
}

bool supports_actions(const std::vector<std::string>& capabilities)
{
    // Compares whole strings, so an entry such as "action-icons" does not count.
    return std::ranges::find(capabilities, "actions") != capabilities.end();
}

Availability<> confirm_capabilities(const ServiceProxy& service, const ServiceOwner& owner,
                                    const Capabilities& capabilities)
{
    // The list is not examined on this path, so the caller must already have found "actions" in
    // it. Only a second answer is checked for it below.
    if (owner.is(capabilities.answered_by.c_str())) return {};
    auto again = ask_capabilities(service, from_service_owner(owner));
    if (!again) return std::unexpected(again.error());
    if (!supports_actions(again->list)) return std::unexpected(NotAvailable{reason::actions_unsupported});
    return {};
}

void ServiceOwner::set(std::optional<std::string> owner)
{
    // Once pinned, a late answer about the name's owner must not replace the connection that
    // showed the notification.
    if (!pinned_) owner_ = std::move(owner);
}

// An empty new_owner means that the name now has no owner. For a move from ":1.20" to ":1.31", an
// unpinned owner becomes ":1.31"; one pinned to ":1.20" stays and is marked gone. Applying the
// same change twice gives the same state, which matters because each subscription's filter reports
// it.
void ServiceOwner::change(const char* old_owner, const char* new_owner)
{
    if (!pinned_)
        owner_ = *new_owner ? std::optional<std::string>(new_owner) : std::nullopt;
    else if (is(old_owner))
        gone_ = true;
}

void ServiceOwner::pin(std::string shown_by)
{
    // The name may have moved on between the reply and its handling.
    gone_ = !is(shown_by.c_str());
    // Replaced only after the comparison above, which needs the owner as the daemon last named it;
    // in the other order the two would always be equal.
    owner_ = std::move(shown_by);
    pinned_ = true;
}

ReplyCheck from_service_owner(const ServiceOwner& owner)
{
    // The check copies the owner's name when it is created but refers to the live object, so
    // create it just before the call and keep `owner` alive as long as the check. If the owner
    // moves from ":1.20" to ":1.31" during the wait, a reply from either counts and one from
    // ":1.99" does not.
    return [&owner, at_call = owner.current()](sd_bus_message* reply) {
        const char* sender = sd_bus_message_get_sender(reply);
        if (owner.is(sender) || (sender && at_call && *at_call == sender)) return true;
        return sd_bus_message_is_method_error(reply, nullptr) > 0 && from_bus_daemon(reply);
    };
}

Result<std::unique_ptr<Subscription>> Subscription::start(const ServiceProxy& service, const char* member,
                                                          ServiceOwner& owner)
{
    // `member` is stored as a pointer and `owner` as a reference, so both must outlive the
    // subscription. The object is on the heap because the filter below keeps its address.
    sd_bus* bus = service.bus();
    std::unique_ptr<Subscription> subscription(new Subscription(bus, member, owner));

    // The rule belongs to the connection and serves every subscription that shares this owner, so
    // the flag lives in the ServiceOwner. It has to be in force before the owner is asked for, or
    // a change in between would go unnoticed.
    if (!owner.owner_rule_registered) {
        if (auto added = add_match(bus, owner_change_rule); !added) return std::unexpected(added.error());
        owner.owner_rule_registered = true;
    }
    sd_bus_slot* filter = nullptr;
    if (const int r = sd_bus_add_filter(bus, &filter, on_message, subscription.get()); r < 0)
        return std::unexpected(Error::from_errno(-r));
    // The slot is held by the object whose address the callback uses, which ties the filter's
    // lifetime to the subscription's.
    subscription->filter_.reset(filter);

    if (auto learned = subscription->learn_owner(); !learned) return std::unexpected(learned.error());
    const std::string rule = signal_rule(member);
    if (auto added = add_match(bus, rule.c_str()); !added) return std::unexpected(added.error());
    // Until this is set, on_message takes in owner changes but keeps no signals.
    subscription->complete_ = true;
    return subscription;
}

// The owner is whatever comes first: the reply to GetNameOwner or a
// NameOwnerChanged for the name. Waiting for the reply alone would let it
// overrule a change that reached us before it.
Result<> Subscription::learn_owner()
{
    // Cleared before the call, so that only a change taken in during this wait can stop it. The
    // filter sets it while the call processes incoming messages; by then the owner has already
    // been updated.
    owner_changed_ = false;
    auto reply = call_daemon(bus_, "GetNameOwner", notifications_name, [this] { return owner_changed_; });
    if (!reply) {
        // An error reply, for instance when the name has no owner, leaves the
        // owner unset: no signal is kept until the bus daemon names one.
        if (sd_bus_is_open(bus_) <= 0) return std::unexpected(reply.error());
        owner_.set(std::nullopt);
        return {};
    }
    // An empty handle: a change of owner came first and stands.
    if (*reply) owner_.set(owner_in_reply(reply->get()));
    return {};
}

void Subscription::take_owner_change(sd_bus_message* message)
{
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_has_signature(message, "sss") <= 0) return;
    // Several filters can be handed the same message, so reading starts from its beginning
    // whatever was read before.
    sd_bus_message_rewind(message, 1);
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return;
    if (std::strcmp(name, notifications_name) != 0) return;
    owner_.change(old_owner, new_owner);
    // Set only after a well-formed change for this very name, since it ends the wait in
    // learn_owner.
    owner_changed_ = true;
}

// Runs for each message that reaches the connection's filters, also while a call waits for its
// reply. It returns 0 on every path, so that the message goes on to the other subscription's
// filter and to normal handling.
int Subscription::on_message(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto* subscription = static_cast<Subscription*>(self);
    if (sd_bus_message_is_signal(message, nullptr, nullptr) <= 0) return 0;
    const char* sender = sd_bus_message_get_sender(message);
    const char* path = sd_bus_message_get_path(message);
    if (!sender || !path) return 0;

    // Only the bus daemon itself can send as org.freedesktop.DBus, so a
    // peer cannot forge an owner change. The filter is added just before the
    // owner is asked for, so every change from then on is taken in.
    if (std::strcmp(sender, bus_daemon_name) == 0 && std::strcmp(path, daemon_path) == 0 &&
        sd_bus_message_is_signal(message, daemon_interface, "NameOwnerChanged") > 0) {
        subscription->take_owner_change(message);
        return 0;
    }
    // The owner is judged at arrival, so a signal already queued stays there when the owner
    // changes later. The arrival number comes from the shared ServiceOwner, and a body that fails
    // to decode is queued as its error.
    if (subscription->complete_ && subscription->owner_.is(sender) && std::strcmp(path, notifications_path) == 0 &&
        sd_bus_message_is_signal(message, notifications_interface, subscription->member_) > 0)
        subscription->queue_.push_back({subscription->owner_.next_arrival(),
                                        decode_signal(message, subscription->member_)});
    return 0;
}

std::optional<SignalItem> Subscription::try_next()
{
    // Queued signals come before either ending. If the server sends ActionInvoked and then leaves
    // the bus, the caller gets the action first and ServerGone on a later call.
    if (!queue_.empty()) {
        SignalItem next(std::move(queue_.front().signal));
        queue_.pop_front();
        return next;
    }
    // A closed connection is reported ahead of a lost server. Neither ending is used up by being
    // returned, so further calls report an ending again.
    if (sd_bus_is_open(bus_) <= 0) return SignalItem(StreamEnded{});
    if (owner_.gone()) return SignalItem(ServerGone{});
    return std::nullopt;
}

// Only looks at the front of the queue, unlike ServiceOwner::next_arrival, which hands out a new
// number. Numbers from subscriptions sharing one owner are comparable: a front item numbered 4
// arrived before one numbered 5.
std::optional<std::uint64_t> Subscription::next_arrival() const
{
    if (queue_.empty()) return std::nullopt;
    return queue_.front().arrival;
}

Result<std::uint32_t> show_notification(const ServiceProxy& service, ServiceOwner& owner,
                                        const ShowRequest& request, const std::vector<std::string>& actions)
{
    // The texts are passed on through c_str(), which ends at the first NUL: "Build", NUL, "done"
    // would be shown as "Build".
    const auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    const std::string app_name(request.app_name.value_or(std::string(default_app_name)));
    const std::string app_icon(request.app_icon.value_or(std::string(default_app_icon)));
    if (holds_nul(request.title) || holds_nul(request.body) || std::ranges::any_of(actions, holds_nul) ||
        holds_nul(app_name) || holds_nul(app_icon))
        return fail("a notification text holds a NUL character, which a D-Bus string cannot carry");

    auto call = service.new_call("Notify");
    if (!call) return std::unexpected(call.error());
    sd_bus_message* m = call->get();
    // The appends must follow Notify's argument order. The 0 is replaces_id and asks for a new
    // notification. After a failure `r` stays negative and the later steps are skipped, so the
    // single test before sending reports the first error.
    int r = sd_bus_message_append(m, "susss", app_name.c_str(), 0u, app_icon.c_str(), request.title.c_str(),
                                  request.body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& entry : actions)
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', entry.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    // The hints dictionary is opened and closed even when it stays empty, because Notify's
    // signature requires the argument.
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0 && request.desktop_entry)
        r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", request.desktop_entry->c_str());
    // The urgency hint is defined as a byte, hence "y" and not an integer type.
    if (r >= 0 && request.urgency)
        r = sd_bus_message_append(m, "{sv}", "urgency", "y", static_cast<std::uint8_t>(*request.urgency));
    if (r >= 0) r = sd_bus_message_close_container(m);
    // This is expire_timeout; 0 asks the server never to expire the notification by itself.
    if (r >= 0) r = sd_bus_message_append(m, "i", 0);
    if (r < 0) return std::unexpected(Error::from_errno(-r));

    // The check is created here, before the call goes out, so it captures the owner as of sending.
    auto reply = call_method(service.bus(), m, from_service_owner(owner));
    if (!reply) return std::unexpected(reply.error());
    if (auto typed = expect_signature(reply->get(), "u"); !typed) return std::unexpected(typed.error());
    std::uint32_t id = 0;
    if (r = sd_bus_message_read(reply->get(), "u", &id); r < 0) return std::unexpected(Error::from_errno(-r));
    // Done only once the id has been read, so a malformed answer leaves the owner unpinned. From
    // here on, on_message keeps signals from this connection alone.
    owner.pin(sd_bus_message_get_sender(reply->get()));
    return id;
}

void close_notification(const ServiceProxy& service, const ServiceOwner& owner, std::uint32_t notification_id)
{
    if (owner.gone()) return;
    auto call = service.new_call("CloseNotification");
    if (!call || sd_bus_message_append(call->get(), "u", notification_id) < 0) return;
    // The connection sets no time limit on calls, so the stop condition is what ends the wait when
    // the server loses the name without answering. The filter updates gone() during the wait.
    [[maybe_unused]] auto ignored =
        call_method(service.bus(), call->get(), from_service_owner(owner), [&owner] { return owner.gone(); });
}

}  // namespace bridge
