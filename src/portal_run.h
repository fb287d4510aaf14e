// The run through the desktop portal, for a sandbox that cannot reach the
// notification service: main() hands over once the portal has answered its
// probe. Shows the notification, writes shown, and waits for its outcome.
#pragma once

#include "bus.h"
#include "error.h"
#include "portal_notification.h"
#include "protocol.h"
#include "request.h"

namespace bridge {

// Subscribes to the portal's ActionInvoked for a new id of this process,
// adds the notification, writes {"event":"shown","notification_id":0,
// "via":"portal"} and hands over to the event loop, which waits, as for
// the service, for a press, the command "close", an update or the end of
// input. The portal never says that a notification was dismissed or
// expired: with timeout_ms the loop withdraws it itself after that time
// and writes closed. A portal that leaves the bus takes the notification
// with it, as a server does, which reads as closed.
Result<> run_through_portal(LineReader& input, Bus& bus, const Portal& portal, const ShowRequest& request);

}  // namespace bridge
