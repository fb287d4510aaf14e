// The bridge's side of the conversation with the desktop's notification
// server over the session bus: connect, check that actions are supported,
// subscribe to the server's two signals, show the notification, close it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus.h"
#include "error.h"
#include "protocol.h"
#include "request.h"

namespace bridge {

inline constexpr const char* notifications_name = "org.freedesktop.Notifications";
inline constexpr const char* notifications_path = "/org/freedesktop/Notifications";
inline constexpr const char* notifications_interface = "org.freedesktop.Notifications";

// A stage that either succeeds or finds that this desktop cannot offer
// actionable notifications; the reason is one of the `reason::` codes.
struct NotAvailable {
    std::string_view reason;
};
template <class T = void>
using Availability = std::expected<T, NotAvailable>;

// Where the session bus is: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
// in XDG_RUNTIME_DIR, else in /run/user/<effective uid>.
std::string session_bus_address();

// Connects, authenticates and registers with the bus daemon before it
// returns, so that every one of those failures is "session-bus-unavailable".
Availability<BusHandle> open_session_bus();

// The bus connection bound to the notification service's name, path and
// interface. It sends nothing of its own and borrows the connection. The
// names are constants that sd-bus validates again in every call it builds.
class ServiceProxy {
public:
    explicit ServiceProxy(sd_bus* bus) : bus_(bus) {}

    [[nodiscard]] sd_bus* bus() const { return bus_; }
    Result<MessageHandle> new_call(const char* member) const;

private:
    sd_bus* bus_;
};

// What the server answered to GetCapabilities, and which connection said it.
struct Capabilities {
    std::vector<std::string> list;
    std::string answered_by;
};

// GetCapabilities goes out before anyone knows who owns the service's name,
// so the first answer is taken from any connection. A "no" (or an error) is
// believed only once the bus daemon names its sender as the owner, and the
// owner is asked again otherwise; a "yes" is checked by
// confirm_capabilities once the subscriptions know the owner.
Availability<Capabilities> query_capabilities(const ServiceProxy& service);
bool supports_actions(const std::vector<std::string>& capabilities);

// A kept signal of the server, decoded as it arrives so that no long body
// (an action key can be of any length) is held while it waits: the
// notification id it names and, for ActionInvoked, what its key means for a
// request of up to four actions. A body that does not decode is kept as its
// error, which fails the run whichever notification it names.
struct ServerSignal {
    std::uint32_t notification_id = 0;
    std::optional<BridgeEvent> event;
};

struct StreamEnded {};
// The connection that showed the notification has lost the service's name:
// the notification went with it.
struct ServerGone {};
using SignalItem = std::variant<Result<ServerSignal>, StreamEnded, ServerGone>;

// Which connection speaks for the notification service, followed by both of
// the run's subscriptions together. Until the notification is shown it is
// the connection that the bus daemon last named as the owner of the
// service's name. From the Notify reply on it is the connection that
// answered, for good: a later owner of the name did not show our
// notification, and may reuse its id for another one.
//
// It also numbers the signals that the subscriptions keep, so that the
// server's signals are taken in the order the server sent them.
class ServiceOwner {
public:
    [[nodiscard]] bool is(const char* sender) const { return sender && owner_ && *owner_ == sender; }
    [[nodiscard]] const std::optional<std::string>& current() const { return owner_; }
    // The daemon's answer to GetNameOwner; none when the name has no owner.
    void set(std::optional<std::string> owner);
    // A NameOwnerChanged for the name. Once pinned, the owner stays, and
    // the notification is gone when the owner loses the name.
    void change(const char* old_owner, const char* new_owner);
    void pin(std::string shown_by);
    [[nodiscard]] bool gone() const { return gone_; }

    std::uint64_t next_arrival() { return arrivals_++; }
    bool owner_rule_registered = false;

private:
    std::optional<std::string> owner_;
    bool pinned_ = false;
    bool gone_ = false;
    std::uint64_t arrivals_ = 0;
};

// A reply to a call to the notification service counts when it comes from
// the owner, as it was when the call went out or as it is now; the bus
// daemon itself may answer with an error (no owner, owner gone).
ReplyCheck from_service_owner(const ServiceOwner& owner);

// Signals of one member from the notification service, kept in arrival
// order until the event loop takes them. A signal is kept only when its
// sender is the connection that speaks for the service (ServiceOwner): any
// other program on the bus can emit a signal with the same member, path and
// interface, and it must never be taken for the server's. The stream ends
// when the bus connection is gone.
//
// Messages reach it from sd_bus_process through a filter, so the object
// must stay where it is while the connection lives: it is neither copied
// nor moved.
class Subscription {
public:
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Registers the owner-change rule if no subscription has yet, learns the
    // current owner, then registers this member's signal rule.
    static Result<std::unique_ptr<Subscription>> start(const ServiceProxy& service, const char* member,
                                                       ServiceOwner& owner);

    // The next kept signal; once none is queued, the end of the stream or
    // the server gone; or nothing yet.
    std::optional<SignalItem> try_next();
    // When the next kept item arrived, if one is queued.
    [[nodiscard]] std::optional<std::uint64_t> next_arrival() const;

private:
    struct Kept {
        std::uint64_t arrival;
        Result<ServerSignal> signal;
    };

    Subscription(sd_bus* bus, const char* member, ServiceOwner& owner) : bus_(bus), member_(member), owner_(owner)
    {
    }

    static int on_message(sd_bus_message* message, void* self, sd_bus_error* error);
    void take_owner_change(sd_bus_message* message);
    Result<> learn_owner();

    sd_bus* bus_;
    const char* member_;
    ServiceOwner& owner_;
    SlotHandle filter_;
    bool owner_changed_ = false;  // a change came in while the owner was asked for
    bool complete_ = false;       // the signal rule is in place
    std::deque<Kept> queue_;
};

// Asks the owner of the service's name again when another connection
// answered GetCapabilities, so that a forged answer cannot decide anything.
Availability<> confirm_capabilities(const ServiceProxy& service, const ServiceOwner& owner,
                                    const Capabilities& capabilities);

// Sends Notify and returns the server's id for the notification, believing
// only the service's owner; from then on the owner is the connection that
// answered. Texts holding a NUL byte cannot travel as D-Bus strings; they
// fail before anything is sent rather than arrive cut short.
Result<std::uint32_t> show_notification(const ServiceProxy& service, ServiceOwner& owner,
                                        const ShowRequest& request, const std::vector<std::string>& actions);

// Asks the server that showed the notification to close it and waits for
// its answer, whatever it is, or until that server is gone; the outcome
// changes nothing for the caller. Nothing is sent once the server is gone:
// the name may belong to another server by then, with our id on another
// application's notification.
void close_notification(const ServiceProxy& service, const ServiceOwner& owner, std::uint32_t notification_id);

}  // namespace bridge
