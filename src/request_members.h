// The request's members, one row each: the one description of the request
// line that the parser, the update, the length and NUL checks and the
// schema printer (tools/request_schema.cpp) all read.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "request.h"

namespace bridge {

// What a member's value is, as JSON and as validate_request judges it.
enum class Shape : std::uint8_t {
    text,              // a string of min_bytes to max_bytes
    plain_name,        // 1 to max_bytes of ASCII letters, digits, '-', '_' and '.'
    absolute_path,     // a string that begins with '/', of at most max_bytes
    path_or_file_uri,  // that, or one that begins with "file://"
    name,              // one of `names`
    integer,           // min to max, or `also`
    boolean,
    labels,            // min_items to max_items strings of min_bytes to max_bytes each
    reply,             // an object of reply_members
};

struct Value {
    Shape shape;
    std::size_t min_bytes = 0;
    std::size_t max_bytes = 0;
    std::size_t min_items = 0;
    std::size_t max_items = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::optional<std::int64_t> also{};  // one value allowed outside min to max
    std::span<const std::string_view> names{};
};

constexpr Value text(std::size_t min_bytes, std::size_t max_bytes)
{
    return {.shape = Shape::text, .min_bytes = min_bytes, .max_bytes = max_bytes};
}
constexpr Value plain_name(std::size_t max_bytes) { return {.shape = Shape::plain_name, .min_bytes = 1, .max_bytes = max_bytes}; }
constexpr Value absolute_path(std::size_t max_bytes)
{
    return {.shape = Shape::absolute_path, .min_bytes = 1, .max_bytes = max_bytes};
}
constexpr Value path_or_file_uri(std::size_t max_bytes)
{
    return {.shape = Shape::path_or_file_uri, .min_bytes = 1, .max_bytes = max_bytes};
}
constexpr Value one_of(std::span<const std::string_view> names) { return {.shape = Shape::name, .names = names}; }
constexpr Value integer(std::int64_t min, std::int64_t max, std::optional<std::int64_t> also = std::nullopt)
{
    return {.shape = Shape::integer, .min = min, .max = max, .also = also};
}
constexpr Value boolean() { return {.shape = Shape::boolean}; }
constexpr Value labels(std::size_t min_items, std::size_t max_items, std::size_t max_bytes)
{
    return {.shape = Shape::labels, .min_bytes = 1, .max_bytes = max_bytes, .min_items = min_items, .max_items = max_items};
}
constexpr Value reply_object() { return {.shape = Shape::reply}; }

// How Notify carries a member to the server: as one of its arguments, as a
// hint, or not at all (the member changes what the bridge itself does).
enum class Via : std::uint8_t { argument, hint, bridge };
struct Carried {
    Via via;
    std::string_view key{};        // the argument's or the hint's name
    std::string_view dbus_type{};  // its D-Bus signature
};
constexpr Carried argument(std::string_view name, std::string_view dbus_type) { return {Via::argument, name, dbus_type}; }
constexpr Carried hint(std::string_view name, std::string_view dbus_type) { return {Via::hint, name, dbus_type}; }
constexpr Carried not_sent{Via::bridge};

// Where the request keeps a member; the C++ type must suit the row's shape.
using RequestField =
    std::variant<std::string ShowRequest::*, std::optional<std::string> ShowRequest::*,
                 std::vector<std::string> ShowRequest::*, bool ShowRequest::*, std::optional<std::int64_t> ShowRequest::*,
                 std::optional<Urgency> ShowRequest::*, WithoutActions ShowRequest::*,
                 std::optional<ReplyRequest> ShowRequest::*>;
using ReplyField = std::variant<std::string ReplyRequest::*, std::optional<std::string> ReplyRequest::*>;

template <class Field>
struct MemberRow {
    std::string_view name;
    Field field;
    Value value;
    bool required;     // the object must give it
    bool in_update;    // an update may change it
    Carried carried;
    bool nul_checked;  // a NUL in its text refuses the request (a D-Bus string cannot carry one)
    std::string_view description;
};
using RequestMember = MemberRow<RequestField>;
using ReplyMember = MemberRow<ReplyField>;

// The value's index in `names` is the enumerator's.
inline constexpr std::array<std::string_view, 3> urgency_names = {"low", "normal", "critical"};
inline constexpr std::array<std::string_view, 2> without_actions_names = {"unavailable", "show"};

// The request object's members, in the order the unknown-field fault lists
// them and validate_request checks them. An update may change what the
// notification shows; the application's name and desktop entry name the
// sender, which stays who it was, and the token, the reply button and the
// choice for a server without buttons were settled when it was shown.
// With a reply the actions may be none (validate_request).
inline constexpr std::array<RequestMember, 19> request_members = {{
    {"title", &ShowRequest::title, text(1, max_title_bytes), true, true, argument("summary", "s"), true,
     "The notification's first line, shown as plain text."},
    {"body", &ShowRequest::body, text(0, max_body_bytes), true, true, argument("body", "s"), true,
     "The text under the title; most servers read it as markup."},
    {"actions", &ShowRequest::actions, labels(1, max_actions, max_action_bytes), false, true, argument("actions", "as"),
     true, "The button labels, in order; a press reports the label's index."},
    {"app_name", &ShowRequest::app_name, text(1, max_app_name_bytes), false, false, argument("app_name", "s"), true,
     "The sending application's name, which servers show."},
    {"app_icon", &ShowRequest::app_icon, text(1, max_app_icon_bytes), false, true, argument("app_icon", "s"), true,
     "The application's icon: an icon theme name, an absolute path or a file:// URI."},
    {"desktop_entry", &ShowRequest::desktop_entry, plain_name(max_desktop_entry_bytes), false, false,
     hint("desktop-entry", "s"), true,
     "The application's desktop file id without .desktop, by which servers find its settings and icon."},
    {"urgency", &ShowRequest::urgency, one_of(urgency_names), false, true, hint("urgency", "y"), false,
     "How urgent the notification is; sent as the byte 0, 1 or 2."},
    {"activation_token", &ShowRequest::activation_token, boolean(), false, false, not_sent, false,
     "With true, the click, action and reply lines carry the activation token the server sent with the press."},
    {"reply", &ShowRequest::reply, reply_object(), false, false, argument("actions", "as"), true,
     "A reply button after the actions, as the action inline-reply."},
    {"progress", &ShowRequest::progress, integer(0, max_progress), false, true, hint("value", "i"), false,
     "A progress gauge, in percent."},
    {"image", &ShowRequest::image, path_or_file_uri(max_image_bytes), false, true, hint("image-path", "s"), true,
     "An image to show: an absolute path (sent as a file:// URI) or a file:// URI."},
    {"sound", &ShowRequest::sound, text(1, max_sound_bytes), false, true, hint("sound-name", "s"), true,
     "A sound theme name to play, such as message-new-instant."},
    {"sound_file", &ShowRequest::sound_file, absolute_path(max_sound_bytes), false, true, hint("sound-file", "s"),
     true, "A sound file to play, by its absolute path."},
    {"silent", &ShowRequest::silent, boolean(), false, true, hint("suppress-sound", "b"), false,
     "With true, asks the server to play no sound; false sends nothing."},
    {"category", &ShowRequest::category, plain_name(max_category_bytes), false, true, hint("category", "s"), true,
     "The kind of notification, such as im.received or transfer.complete."},
    {"transient", &ShowRequest::transient, boolean(), false, true, hint("transient", "b"), false,
     "With true, asks the server to keep no record of it; false sends nothing."},
    {"resident", &ShowRequest::resident, boolean(), false, true, hint("resident", "b"), false,
     "With true, asks the server to keep it when an action is invoked; false sends nothing."},
    {"timeout_ms", &ShowRequest::timeout_ms, integer(1, max_timeout_ms, -1), false, true,
     argument("expire_timeout", "i"), false,
     "Milliseconds until it expires, or -1 for the server's default; without it, it never expires."},
    {"without_actions", &ShowRequest::without_actions, one_of(without_actions_names), false, false, not_sent, false,
     "On a server that cannot draw buttons: report unavailable (the default), or show it without them."},
}};

// The members of "reply". Its placeholder and submit texts reach only a
// server that opens a reply field.
inline constexpr std::array<ReplyMember, 3> reply_members = {{
    {"label", &ReplyRequest::label, text(1, max_reply_text_bytes), true, false, argument("actions", "as"), true,
     "The reply button's label."},
    {"placeholder", &ReplyRequest::placeholder, text(1, max_reply_text_bytes), false, false,
     hint("x-kde-reply-placeholder-text", "s"), true, "The text shown in the empty reply field."},
    {"submit", &ReplyRequest::submit, text(1, max_reply_text_bytes), false, false,
     hint("x-kde-reply-submit-button-text", "s"), true, "The label of the reply field's send button."},
}};

// The JSON type of a value of this shape.
constexpr std::string_view json_type(Shape shape)
{
    switch (shape) {
    case Shape::integer: return "integer";
    case Shape::boolean: return "boolean";
    case Shape::labels: return "array";
    case Shape::reply: return "object";
    default: return "string";
    }
}

// Whether an update may give the member as null: it has a default to go
// back to, absence or false.
constexpr bool nullable_in_update(const RequestField& field)
{
    return std::visit(
        []<class T>(T ShowRequest::*) {
            return !std::is_same_v<T, std::string> && !std::is_same_v<T, std::vector<std::string>>;
        },
        field);
}

// Calls `use` with the member of `object` (a ShowRequest or a
// ReplyRequest) that `row` names.
template <class Field, class Object, class Use>
constexpr decltype(auto) with_field(const MemberRow<Field>& row, Object& object, Use&& use)
{
    return std::visit([&](auto field) -> decltype(auto) { return use(object.*field); }, row.field);
}

template <class T>
struct without_optional {
    using type = T;
};
template <class T>
struct without_optional<std::optional<T>> {
    using type = T;
};

// A row's C++ type suits its shape, and only texts are checked for NUL.
template <class Field>
constexpr bool row_fits(const MemberRow<Field>& row)
{
    return std::visit(
        [&]<class Owner, class T>(T Owner::*) {
            using V = typename without_optional<T>::type;
            constexpr bool is_text = std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>> ||
                                     std::is_same_v<V, ReplyRequest>;
            if (row.nul_checked && !is_text) return false;
            switch (row.value.shape) {
            case Shape::text:
            case Shape::plain_name:
            case Shape::absolute_path:
            case Shape::path_or_file_uri: return std::is_same_v<V, std::string>;
            case Shape::name: return std::is_enum_v<V>;
            case Shape::integer: return std::is_same_v<V, std::int64_t>;
            case Shape::boolean: return std::is_same_v<V, bool>;
            case Shape::labels: return std::is_same_v<V, std::vector<std::string>>;
            case Shape::reply: return std::is_same_v<V, ReplyRequest>;
            }
            return false;
        },
        row.field);
}
static_assert(std::ranges::all_of(request_members, row_fits<RequestField>));
static_assert(std::ranges::all_of(reply_members, row_fits<ReplyField>));

}  // namespace bridge
