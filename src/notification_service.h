// The calls to the desktop's notification service: GetCapabilities,
// Notify and CloseNotification. main() asks the capabilities and shows the
// notification; the event loop closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "error.h"
#include "request.h"
#include "service_owner.h"
#include "session_bus.h"

namespace bridge {

// What the server answered to GetCapabilities, and which connection said it.
struct Capabilities {
    bool actions = false;       // "actions" is among them
    bool inline_reply = false;  // "inline-reply": the server opens a reply field for that action
    std::string answered_by;
};

// GetCapabilities goes out before anyone knows who owns the service's name,
// so the first answer is taken from any connection. A "no" (or an error) is
// believed only once the bus daemon names its sender as the owner, and the
// owner is asked again otherwise; a "yes" is checked by
// confirm_capabilities once the subscriptions know the owner.
Availability<Capabilities> query_capabilities(Bus& bus);

// Asks the owner of the service's name again when another connection
// answered GetCapabilities, so that a forged answer cannot decide anything.
// The owner's answer then replaces the first one; whether it lists
// "actions" is left to the caller.
Availability<> confirm_capabilities(Bus& bus, const ServiceOwner& owner, Capabilities& capabilities);

// Sends Notify to the service's name and returns the server's id for the
// notification, believing only the service's owner; from then on the owner
// is the connection that answered. The request has been validated, so its
// texts hold no NUL byte (append_string checks again before libdbus sees
// one). `reply_field`: the server opens a reply field for the reply button,
// and gets the reply's hints.
//
// With a replaces_id, it updates the notification of that id: the call goes
// to the connection that showed it, not to the service's name, which may
// belong to another server by then.
Result<std::uint32_t> show_notification(Bus& bus, ServiceOwner& owner, const ShowRequest& request,
                                        const std::vector<std::string>& actions, bool reply_field = false,
                                        std::uint32_t replaces_id = 0);

// The same Notify, left on its way: the event loop serves everything else
// until notification_id_in reads the answer. Fails as show_notification
// does before anything is sent.
Result<std::unique_ptr<PendingCall>> send_notify(Bus& bus, const ServiceOwner& owner, const ShowRequest& request,
                                                 const std::vector<std::string>& actions, bool reply_field,
                                                 std::uint32_t replaces_id);

// The id in the answer to Notify; from then on the owner is the connection
// that answered.
Result<std::uint32_t> notification_id_in(ServiceOwner& owner, Result<MessageHandle> reply);

// Notify's arguments: app_name, replaces_id (0: a new notification),
// app_icon, summary, body, the action list, the hints, and expire_timeout
// (the request's timeout_ms, 0 when it gives none). The request's
// application name and icon stand in for the defaults when given. The hints
// follow the request's member order, each only when given: "desktop-entry"
// (a string), "urgency" (a byte), with `reply_field`
// "x-kde-reply-placeholder-text" and "x-kde-reply-submit-button-text"
// (strings, each only when the request's reply gives it), "value" (INT32),
// "image-path" (a string, a path made a file:// URI), "sound-name",
// "sound-file" (strings), "suppress-sound" (BOOLEAN), "category" (a
// string), "transient" and "resident" (BOOLEAN); a boolean only when true.
// Fails, with the message left unusable, on a text that a D-Bus string
// cannot carry.
Result<> append_notify_args(DBusMessage* call, const ShowRequest& request, const std::vector<std::string>& actions,
                            bool reply_field = false, std::uint32_t replaces_id = 0);

// Asks the server that showed the notification to close it, at the unique
// name of the connection that answered Notify, whoever owns the service's
// name by then, and waits for its answer, whatever it is: the server's, or
// the bus daemon's error when that connection has left the bus (or leaves
// it without answering). The outcome changes nothing. Never sent to the
// service's name: that may belong to another server by then, with our id
// on another application's notification.
void close_notification(Bus& bus, const ServiceOwner& owner, std::uint32_t notification_id);

// The same CloseNotification, sent without waiting for the answer: for a
// notification that the run leaves behind while the server has not yet
// answered an earlier call, and may never answer the later one either.
void close_notification_without_waiting(Bus& bus, const ServiceOwner& owner, std::uint32_t notification_id);

}  // namespace bridge
