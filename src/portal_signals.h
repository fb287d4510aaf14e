// What the desktop portal says about our notification: one listener on the
// bus, started by the portal run before AddNotification, that keeps the
// presses of our notification, decoded, until the wait takes them, and
// notes when the portal leaves the bus.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "bus.h"
#include "error.h"
#include "portal_notification.h"
#include "protocol.h"
#include "request.h"

namespace bridge {

// The ActionInvoked signal's meaning for a notification of `id` shown for
// `request`: none when it names another notification or an action that is
// not ours (broadcasting portals send every application's presses to
// everyone who listens); the press as a click, action or reply event
// (with the token of the signal's platform data, when the request asks
// for it); or an Error when the signal names our id but its body is not
// (ssav).
std::optional<Result<BridgeEvent>> portal_action_event(DBusMessage* signal, const std::string& id,
                                                       const ShowRequest& request);

// The match rule for ActionInvoked of our notification from that portal
// alone: arg0 is the id, so that no other application's or bridge's
// presses are routed to us.
std::string portal_action_rule(const std::string& portal_unique_name, const std::string& id);

// Listens from subscribe() on. The bus holds a pointer to it while it
// listens, so it is neither copied nor moved. The portal run owns it.
class PortalSignals {
public:
    PortalSignals(const PortalSignals&) = delete;
    PortalSignals& operator=(const PortalSignals&) = delete;

    // Registers the owner-change rule of the portal's name and the
    // ActionInvoked rule, and checks that the portal still owns its name
    // (it may have left since the probe). A failure carries the context
    // "failed to subscribe to notification actions". The request outlives
    // the listener.
    static Result<std::unique_ptr<PortalSignals>> subscribe(Bus& bus, const Portal& portal, const std::string& id,
                                                            const ShowRequest& request);

    // Presses of our notification are few; a peer that sends more than
    // this many before the wait takes one loses the oldest.
    static constexpr std::size_t most_kept = 64;

    [[nodiscard]] bool empty() const { return queue_.empty(); }
    Result<BridgeEvent> take();
    // The portal that showed the notification has left the bus.
    [[nodiscard]] bool portal_left() const { return portal_left_; }
    // An update changed the buttons: later presses are read against these.
    void request_changed(const ShowRequest& request) { request_ = &request; }

private:
    PortalSignals(const Portal& portal, const std::string& id, const ShowRequest& request)
        : portal_(portal), id_(id), request_(&request)
    {
    }

    void keep(DBusMessage* message);

    const Portal& portal_;
    const std::string& id_;
    const ShowRequest* request_;
    std::deque<Result<BridgeEvent>> queue_;
    bool portal_left_ = false;
    Bus::Listening listening_;
};

}  // namespace bridge
