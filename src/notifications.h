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
template <class T>
using Availability = std::expected<T, NotAvailable>;

// Where the session bus is: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
// in XDG_RUNTIME_DIR, else in /run/user/<effective uid>.
std::string session_bus_address();

// Connects, authenticates and registers with the bus daemon before it
// returns, so that every one of those failures is "session-bus-unavailable".
Availability<BusHandle> open_session_bus();

// The bus connection bound to the notification service's name, path and
// interface. It sends nothing of its own and borrows the connection.
class ServiceProxy {
public:
    static Availability<ServiceProxy> create(sd_bus* bus);

    [[nodiscard]] sd_bus* bus() const { return bus_; }
    Result<MessageHandle> new_call(const char* member) const;

private:
    explicit ServiceProxy(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

Availability<std::vector<std::string>> query_capabilities(const ServiceProxy& service);
bool supports_actions(const std::vector<std::string>& capabilities);

struct StreamEnded {};
using SignalItem = std::variant<MessageHandle, StreamEnded>;

// Tracks which shared state the run's subscriptions register only once.
struct SubscriptionSetup {
    bool owner_rule_registered = false;
};

// Signals of one member from the notification service, kept in arrival
// order until the event loop takes them. A signal is kept only when its
// sender is the connection that currently owns the service's name, as last
// reported by the bus daemon: any other program on the bus can emit a
// signal with the same member, path and interface, and it must never be
// taken for the server's. The stream ends when the bus connection is gone.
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
                                                       SubscriptionSetup& setup);

    // The next kept signal, the end of the stream, or nothing yet.
    std::optional<SignalItem> try_next();

private:
    Subscription(sd_bus* bus, const char* member) : bus_(bus), member_(member) {}

    static int on_message(sd_bus_message* message, void* self, sd_bus_error* error);
    static int on_owner_reply(sd_bus_message* reply, void* self, sd_bus_error* error);
    void take_owner_change(sd_bus_message* message);
    Result<> learn_owner();

    sd_bus* bus_;
    const char* member_;
    SlotHandle filter_;
    bool owner_known_ = false;  // the first answer about the owner has come
    bool complete_ = false;     // the signal rule is in place
    std::optional<std::string> owner_;
    std::deque<MessageHandle> queue_;
};

// Sends Notify and returns the server's id for the notification. Texts
// holding a NUL byte cannot travel as D-Bus strings; they fail before
// anything is sent rather than arrive cut short.
Result<std::uint32_t> show_notification(const ServiceProxy& service, const ShowRequest& request,
                                        const std::vector<std::string>& actions);

// Asks the server to close the notification and waits for the answer,
// whatever it is; the outcome changes nothing for the caller.
void close_notification(const ServiceProxy& service, std::uint32_t notification_id);

}  // namespace bridge
