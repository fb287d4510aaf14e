/*
 * Runs one notification through the portal from start to end: subscribe, add, report it as shown,
 * then wait in the event loop.
 */
#include "portal_run.h"

#include <memory>

#include "event_loop.h"
#include "portal_signals.h"

namespace bridge {

Result<> run_through_portal(LineReader& input, Bus& bus, const Portal& portal, const ShowRequest& request)
{
    const std::string id = portal_notification_id();
    // Must come before the notification is added: a button pressed between adding and subscribing
    // would otherwise go unnoticed. The event loop works on this object by reference, so it has to
    // live until the loop returns.
    auto signals = PortalSignals::subscribe(bus, portal, id, request);
    if (!signals) return std::unexpected(std::move(signals.error()));
    if (auto added = add_portal_notification(bus, portal, id, request); !added)
        return fail("failed to show actionable notification", added);
    if (auto written = emit(event::Shown{.notification_id = 0, .via_portal = true}); !written) return written;
    PortalSide side{portal, id, **signals};
    return run_event_loop({.input = input,
                           .signals = nullptr,
                           .bus = bus,
                           .owner = nullptr,
                           .request = request,
                           .buttons = true,
                           .reply_field = false,
                           .notification_id = 0,
                           .portal = &side});
}

}  // namespace bridge
