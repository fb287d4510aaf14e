// The notification server's signals in one queue: one listener on the bus,
// started by main() once the "actions" check has passed, that keeps what
// the server sends, decoded, in arrival order until the event loop takes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "bus.h"
#include "error.h"
#include "protocol.h"
#include "request.h"
#include "service_owner.h"

namespace bridge {

// The members of the service that the bridge listens to, in the order their
// match rules are registered. The last two only when the request asks for
// them.
enum class SignalMember { action_invoked, notification_closed, activation_token, notification_replied, member_count };

inline constexpr std::size_t signal_member_count = static_cast<std::size_t>(SignalMember::member_count);

// A kept signal of the server, decoded as it arrives so that no long body
// (an action key can be of any length) is held while it waits: the
// notification id it names; for ActionInvoked, what its key means for this
// request; for NotificationReplied, the reply with its text; for
// ActivationToken, the token. The id is read first; a body that goes on
// otherwise than the member's signature says is kept as `malformed`, which
// fails the run when an ActionInvoked or NotificationClosed names this run's
// notification. A token or a reply that cannot be read is not kept at all.
struct ServerSignal {
    std::uint32_t notification_id = 0;
    std::optional<BridgeEvent> event;
    std::optional<std::string> activation_token;
    std::optional<Error> malformed;
};

// One queued signal. A signal whose id cannot be read at all is kept as its
// error, which fails the run whichever notification it names.
struct KeptSignal {
    SignalMember member;
    Result<ServerSignal> signal;
    // The notification's id when the signal arrived, once an update has
    // given the notification another since; none: the current id.
    std::optional<std::uint32_t> arrived_for{};
};

// Reads the body of a signal of `member`; an ActionInvoked key is read
// against the request's labels and reply button.
Result<ServerSignal> decode_signal(DBusMessage* message, SignalMember member, const ShowRequest& request);

// The server's signals, in the order they arrived. A signal is kept only
// when its sender is the connection that speaks for the service
// (ServiceOwner: the name's owner, and from the Notify reply on the
// connection that answered it), and only once its member's match rule is in
// place: any other program on the bus can emit a signal with the same
// member, path and interface, and it must never be taken for the server's.
//
// The bus holds a pointer to it while it listens, so it is neither copied
// nor moved. run() owns it; the event loop takes from it.
class ServerSignals {
public:
    ServerSignals(const ServerSignals&) = delete;
    ServerSignals& operator=(const ServerSignals&) = delete;

    // Starts the owner watching, then for ActionInvoked and for
    // NotificationClosed asks the bus daemon who owns the service's name
    // and registers the member's match rule; then registers the rules of
    // ActivationToken and NotificationReplied where the request asks for
    // them. A failure carries the context of the member whose subscription
    // failed. The request outlives the listener.
    static Result<std::unique_ptr<ServerSignals>> subscribe(Bus& bus, ServiceOwner& owner, const ShowRequest& request);

    // Until the Notify reply names our id, the server's signals cannot be
    // judged, and at most this many are kept, holding at most this many
    // bytes of reply texts and tokens: past either the oldest goes, the
    // newest always stays. The server sends a signal for our notification
    // only once it has given it its id, just before the reply, so those are
    // the newest and stay.
    static constexpr std::size_t most_kept_before_id = 4096;
    static constexpr std::size_t most_text_bytes_before_id = std::size_t{1} << 20;

    // From now on only signals that name this id are kept (and those whose
    // id cannot be read, which fail the run), and the others queued go.
    void id_known(std::uint32_t id);

    [[nodiscard]] bool empty() const { return queue_.empty(); }
    [[nodiscard]] const KeptSignal& front() const { return queue_.front(); }
    // Whether a signal of this member waits anywhere in the queue.
    [[nodiscard]] bool holds(SignalMember member) const;
    KeptSignal take();

    // An update changed the notification: the signals queued so far arrived
    // while `old_id` and the old buttons were in force, and are judged
    // against them; from now on only signals that name `new_id` are kept,
    // and action keys are read against `request`, which outlives the
    // listener.
    void notification_changed(std::uint32_t old_id, std::uint32_t new_id, const ShowRequest& request);

private:
    ServerSignals(ServiceOwner& owner, const ShowRequest& request) : owner_(owner), request_(&request) {}

    static std::size_t index(SignalMember member) { return static_cast<std::size_t>(member); }
    Result<> add_rule(Bus& bus, SignalMember member);
    void keep(DBusMessage* message);
    void drop_oldest();
    // Whether a decoded signal is worth keeping once the id is known.
    [[nodiscard]] bool concerns_us(const KeptSignal& kept) const;

    ServiceOwner& owner_;
    const ShowRequest* request_;  // the request in force: keys are read against its buttons
    std::array<bool, signal_member_count> subscribed_{};  // the member's rule is in place
    std::deque<KeptSignal> queue_;
    std::size_t text_bytes_ = 0;  // of the reply texts and tokens in the queue
    std::optional<std::uint32_t> our_id_;
    Bus::Listening listening_;
};

}  // namespace bridge
