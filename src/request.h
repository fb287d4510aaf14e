// The request line: what the one notification of a run shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "protocol.h"

namespace bridge {

// How urgent the server should take the notification to be: the value of
// the "urgency" hint, a byte.
enum class Urgency : std::uint8_t { low = 0, normal = 1, critical = 2 };

// What Notify carries when the request names no application of its own.
inline constexpr std::string_view default_app_name = "Velmora";
inline constexpr std::string_view default_app_icon = "tavix-desktop";

// The request's "reply" member: the reply button's label, and the hint
// texts of the server's reply field (its placeholder and its submit button).
struct ReplyRequest {
    std::string label;
    std::optional<std::string> placeholder{};
    std::optional<std::string> submit{};

    bool operator==(const ReplyRequest&) const = default;
};
// What to do on a server that cannot draw buttons: report it as
// unavailable (the default), or show the notification without them.
enum class WithoutActions : std::uint8_t { unavailable = 0, show = 1 };

struct ShowRequest {
    std::string title;
    std::string body;
    std::vector<std::string> actions;  // the button labels, in request order
    // The sending application's identity, each absent unless the request
    // gives it; absent, Notify is sent as if these members did not exist.
    std::optional<std::string> app_name{};     // Notify's app_name
    std::optional<std::string> app_icon{};     // Notify's app_icon
    std::optional<std::string> desktop_entry{};  // the "desktop-entry" hint
    // The "urgency" hint. parse_request keeps a name other than low, normal
    // and critical as a value above critical, which validate_request refuses.
    std::optional<Urgency> urgency{};
    // Whether the outcome lines carry the activation token the server sent
    // with the press.
    bool activation_token = false;
    // A reply button after the actions, and what the server's reply field
    // shows where it has one.
    std::optional<ReplyRequest> reply{};
    // What the notification carries besides its texts, each sent only when
    // given: the "value" hint, a percentage sent as INT32 (some servers
    // refuse the whole call for another type); "image-path", a path sent
    // as a file:// URI; "sound-name"; "sound-file"; "suppress-sound";
    // "category"; "transient" and "resident", sent only when true; and
    // Notify's expire_timeout. Numbers are kept as read, out of range or
    // not: validate_request refuses them.
    std::optional<std::int64_t> progress{};
    std::optional<std::string> image{};
    std::optional<std::string> sound{};
    std::optional<std::string> sound_file{};
    bool silent = false;
    std::optional<std::string> category{};
    bool transient = false;
    bool resident = false;
    std::optional<std::int64_t> timeout_ms{};
    // As urgency, a name other than the two is kept as a value above them.
    WithoutActions without_actions = WithoutActions::unavailable;

    bool operator==(const ShowRequest&) const = default;
};

inline constexpr std::size_t max_title_bytes = 1024;
inline constexpr std::size_t max_body_bytes = 8192;
inline constexpr std::size_t max_actions = 4;
inline constexpr std::size_t max_action_bytes = 256;
inline constexpr std::size_t max_app_name_bytes = 256;
inline constexpr std::size_t max_app_icon_bytes = 1024;
inline constexpr std::size_t max_desktop_entry_bytes = 255;
inline constexpr std::size_t max_reply_text_bytes = max_action_bytes;  // each of label, placeholder, submit

// The action key of the reply button, and the capability of a server that
// opens a reply field for it.
inline constexpr std::string_view reply_action_key = "inline-reply";
inline constexpr std::int64_t max_progress = 100;
inline constexpr std::size_t max_image_bytes = 1024;
inline constexpr std::size_t max_sound_bytes = 1024;
inline constexpr std::size_t max_category_bytes = 64;
inline constexpr std::int64_t max_timeout_ms = 2147483647;

// "low", "normal" or "critical"; nothing for any other text.
std::optional<Urgency> urgency_named(std::string_view name);

// How much of the request parse_request keeps. With enough_to_validate, a
// string longer than its limit is cut one byte past it and a label list one
// label past its limit: validate_request's verdict is the same as on the
// whole request, a request so cut is never valid, and a line of any length
// costs little memory beyond its own bytes.
enum class Keep { everything, enough_to_validate };

// Reads one JSON value, an object {"title","body","actions"} with the
// optional identity members, or the array [title, body, actions], from the
// whole line. A fault is a single message
// ending in " at line L column C".
Result<ShowRequest> parse_request(std::string_view line, Keep keep = Keep::everything);

// A change to the shown notification, from an update command: the members
// that it gives, as bits in `given` numbered in the members' order, with
// their new values in `values`. A member given as null holds its default
// there: absent, or false.
struct RequestUpdate {
    ShowRequest values;
    std::uint32_t given = 0;
};

// Whether a command line is an update: it begins with {"update" (JSON
// white space allowed after the brace).
bool is_update_command(std::string_view line);

// Reads {"update":{...}}, whose object holds any of the request's members
// but app_name, desktop_entry and without_actions, with the same types, and
// null for an optional one. Keeps enough to validate, as parse_request does.
Result<RequestUpdate> parse_update(std::string_view line);

// The request with the update's members in place of its own.
ShowRequest updated_request(ShowRequest request, const RequestUpdate& update);

// Length limits, in bytes, checked in field order, then the identity
// members' limits and values, then the carried members', then that no text
// holds a NUL character; the first to fail decides. A NUL is refused under
// `nul_context`: showing the notification, or updating it.
Result<> validate_request(const ShowRequest& request);
Result<> validate_request(const ShowRequest& request, std::string_view nul_context);

// Every text of the request that Notify carries as a D-Bus string, in the
// order of its members; absent members give nothing.
std::vector<std::string_view> texts_sent(const ShowRequest& request);

// A D-Bus string cannot carry a NUL character, so a request with one in any
// text it sends is refused whole, before the bus is contacted, under this
// context and cause: a parent can tell its own bad request from a desktop
// without notifications. An update holding one is refused under the
// context of a failed update.
inline constexpr std::string_view nul_refusal_context = "failed to show actionable notification";
inline constexpr std::string_view nul_update_refusal_context = "failed to update notification";
inline constexpr std::string_view nul_refusal = "a notification text holds a NUL character, which a D-Bus string cannot carry";
Result<> refuse_nul(const std::vector<std::string_view>& texts);

// The Notify action list: "default", "View", then "action-<i>" and label i
// for every label, then "inline-reply" and the reply label when the request
// asks for a reply.
std::vector<std::string> notification_actions(const std::vector<std::string>& labels,
                                              const std::optional<ReplyRequest>& reply = std::nullopt);

// What an invoked action key means for a request with action_count labels:
// "default" is a click, "action-<index>" with an index below action_count
// is that action, "inline-reply" is the reply button when the request has
// one, anything else is not this notification's key.
std::optional<BridgeEvent> event_for_action_key(std::string_view key, std::size_t action_count,
                                                bool reply = false);

}  // namespace bridge
