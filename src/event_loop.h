// The wait for the outcome of a shown notification. It runs on the calling
// thread and multiplexes the bus connection and standard input with poll(2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "bus.h"
#include "portal_notification.h"
#include "portal_signals.h"
#include "server_signals.h"
#include "service_owner.h"
#include "protocol.h"
#include "request.h"

namespace bridge {

// A notification shown through the desktop portal: the portal that showed
// it, its id there, and what the portal says about it.
struct PortalSide {
    const Portal& portal;
    const std::string& id;
    PortalSignals& signals;
};

// What the loop uses; run() owns all of it and keeps it until the loop ends.
// The service's signals and owner, or the portal's side: one of the two.
struct LoopInputs {
    LineReader& input;
    ServerSignals* signals;
    Bus& bus;
    ServiceOwner* owner;
    // The request as shown; updates change the loop's own copy.
    const ShowRequest& request;
    bool buttons;  // false: shown without buttons, and no action key is ours
    bool reply_field;  // the server opens a reply field for the reply button
    std::uint32_t notification_id;
    PortalSide* portal = nullptr;
};

// Waits on the server's signals and on command lines until the outcome is
// known. Every wake-up first reads what the bus socket holds, so that no
// stream of command lines can hold the server's signals back, then asks
// three positions (ActionInvoked, NotificationClosed, command lines) in
// that cyclic order from a start drawn at random, so none can starve
// another; the server's signals come from one queue in the order the
// server sent them, so a button press followed by the server's closure is
// never reported as a mere closure. Writes click, action and closed events
// and closes the notification where the outcome calls for it; a server
// that goes away takes its notification with it, which reads as closed.
//
// An update command sends Notify (through the portal, AddNotification
// under the same id) and leaves it on its way: the loop goes on serving
// signals and command lines, and the answer is reported with updated or
// refused as soon as it has been read. Update lines that come meanwhile
// wait their turn, in order. Signals are judged against the id and the
// actions in force when they arrived. An outcome while the answer is
// awaited withdraws the notification without waiting for the server or
// the portal, which has not answered an earlier call yet.
//
// When an event line cannot be written, the notification is withdrawn
// before the loop fails: nobody is left to report its outcome to.
//
// Shown through the portal, the portal's presses take the place of the
// server's two members, and a third position is the request's timeout_ms,
// which the bridge keeps itself: the portal never reports a dismissal or
// an expiry. The portal's answer to an update is updated with the id 0.
Result<> run_event_loop(const LoopInputs& in);

}  // namespace bridge
