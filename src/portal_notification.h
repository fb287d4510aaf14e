// The desktop portal's Notification interface, the way to the desktop for a
// sandboxed application that cannot reach the notification service: main()
// probes it when the service cannot be reached, the portal run adds and
// removes the notification through it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus.h"
#include "error.h"
#include "request.h"
#include "session_bus.h"

namespace bridge {

inline constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
inline constexpr const char* portal_interface = "org.freedesktop.portal.Notification";

// The portal that answered, by its unique name, and the interface version
// it reported. Everything after the probe goes to that connection and is
// believed only from it.
struct Portal {
    std::string unique_name;
    std::uint32_t version = 0;
};

// Reads the interface's "version" property from the portal's name (which
// the bus may start on demand). The answer counts only from the connection
// that the bus daemon names as the owner of the portal's name; another
// connection's answer is asked again of the owner. Anything else (no
// portal, no Notification interface, a refusal, a value that is not a
// UINT32) is "notification-capabilities-unavailable", as without a portal.
Availability<Portal> probe_portal(Bus& bus);

// An id for AddNotification that no other process picks: the portal keys
// notifications by application and id, so two bridges of one application
// must never share one. The process id and 128 random bits.
std::string portal_notification_id();
// The same, from given parts (for the tests).
std::string portal_notification_id(std::uint32_t pid, const std::array<std::uint8_t, 16>& random);

// The action names the bridge gives the portal: the same keys as Notify's,
// so that one reading serves both ("default", "action-<i>", the reply
// button's key). Targets are strings: a backend may wire an action only
// when it has one.
inline constexpr std::string_view portal_default_action = "default";

// The priority that stands for an urgency: low, normal, urgent.
std::string_view portal_priority(Urgency urgency);

// Whether app_icon names a themed icon; a path or a URI cannot travel.
bool is_themed_icon_name(std::string_view icon);

// AddNotification's arguments: the id, then the notification with only
// the keys that every version of the interface accepts (version 1 refuses
// the whole call for a key it does not know): "title", "body", "icon" (a
// themed name, left out for a path or URI), "priority" (only with an
// urgency), "default-action" with a string "default-action-target", and
// "buttons", one per label and one for a reply, each with "label",
// "action" and a string "target".
Result<> append_portal_notification(DBusMessage* call, const std::string& id, const ShowRequest& request);

// Sends AddNotification to the portal that answered the probe and waits for
// its answer; an error reply or a lost connection fails. The same id again
// replaces the notification in place.
Result<> add_portal_notification(Bus& bus, const Portal& portal, const std::string& id, const ShowRequest& request);

// The same AddNotification, left on its way: for an update, whose answer
// the event loop picks out while it serves everything else. Fails as
// add_portal_notification does before anything is sent.
Result<std::unique_ptr<PendingCall>> send_portal_notification(Bus& bus, const Portal& portal, const std::string& id,
                                                              const ShowRequest& request);

// Asks the portal to withdraw the notification and waits for its answer,
// whatever it is. Once the portal that showed it has left the bus, the
// call goes to the portal's name: its successor withdraws it through the
// same desktop.
void remove_portal_notification(Bus& bus, const Portal& portal, bool portal_left, const std::string& id);

// The same RemoveNotification, sent without waiting for the answer: while
// the portal has not answered an update yet, and may never answer.
void remove_portal_notification_without_waiting(Bus& bus, const Portal& portal, bool portal_left,
                                                const std::string& id);

}  // namespace bridge
