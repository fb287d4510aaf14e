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
constexpr Value plain_name(std::size_t max_bytes)
{
    return {.shape = Shape::plain_name, .min_bytes = 1, .max_bytes = max_bytes};
}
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
    return {.shape = Shape::labels,
            .min_bytes = 1,
            .max_bytes = max_bytes,
            .min_items = min_items,
            .max_items = max_items};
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
constexpr Carried argument(std::string_view name, std::string_view dbus_type)
{
    return {Via::argument, name, dbus_type};
}
constexpr Carried hint(std::string_view name, std::string_view dbus_type) { return {Via::hint, name, dbus_type}; }
constexpr Carried not_sent{Via::bridge};

// Where the request keeps a member; the C++ type must suit the row's shape.
using RequestField =
    std::variant<std::string ShowRequest::*, std::optional<std::string> ShowRequest::*,
                 std::vector<std::string> ShowRequest::*, bool ShowRequest::*,
                 std::optional<std::int64_t> ShowRequest::*, std::optional<Urgency> ShowRequest::*,
                 WithoutActions ShowRequest::*, std::optional<ReplyRequest> ShowRequest::*>;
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
    {.name = "title", .field = &ShowRequest::title, .value = text(1, max_title_bytes),
     .required = true, .in_update = true, .carried = argument("summary", "s"), .nul_checked = true,
     .description = "The notification's first line, shown as plain text."},
    {.name = "body", .field = &ShowRequest::body, .value = text(0, max_body_bytes),
     .required = true, .in_update = true, .carried = argument("body", "s"), .nul_checked = true,
     .description = "The text under the title; most servers read it as markup."},
    {.name = "actions", .field = &ShowRequest::actions, .value = labels(1, max_actions, max_action_bytes),
     .required = false, .in_update = true, .carried = argument("actions", "as"), .nul_checked = true,
     .description = "The button labels, in order; a press reports the label's index."},
    {.name = "app_name", .field = &ShowRequest::app_name, .value = text(1, max_app_name_bytes),
     .required = false, .in_update = false, .carried = argument("app_name", "s"), .nul_checked = true,
     .description = "The sending application's name, which servers show."},
    {.name = "app_icon", .field = &ShowRequest::app_icon, .value = text(1, max_app_icon_bytes),
     .required = false, .in_update = true, .carried = argument("app_icon", "s"), .nul_checked = true,
     .description = "The application's icon: an icon theme name, an absolute path or a file:// URI."},
    {.name = "desktop_entry", .field = &ShowRequest::desktop_entry, .value = plain_name(max_desktop_entry_bytes),
     .required = false, .in_update = false, .carried = hint("desktop-entry", "s"), .nul_checked = true,
     .description = "The application's desktop file id without .desktop, by which servers find its settings and icon."},
    {.name = "urgency", .field = &ShowRequest::urgency, .value = one_of(urgency_names),
     .required = false, .in_update = true, .carried = hint("urgency", "y"), .nul_checked = false,
     .description = "How urgent the notification is; sent as the byte 0, 1 or 2."},
    {.name = "activation_token", .field = &ShowRequest::activation_token, .value = boolean(),
     .required = false, .in_update = false, .carried = not_sent, .nul_checked = false,
     .description = "With true, the click, action and reply lines carry the activation token sent with the press."},
    {.name = "reply", .field = &ShowRequest::reply, .value = reply_object(),
     .required = false, .in_update = false, .carried = argument("actions", "as"), .nul_checked = true,
     .description = "A reply button after the actions, as the action inline-reply."},
    {.name = "progress", .field = &ShowRequest::progress, .value = integer(0, max_progress),
     .required = false, .in_update = true, .carried = hint("value", "i"), .nul_checked = false,
     .description = "A progress gauge, in percent."},
    {.name = "image", .field = &ShowRequest::image, .value = path_or_file_uri(max_image_bytes),
     .required = false, .in_update = true, .carried = hint("image-path", "s"), .nul_checked = true,
     .description = "An image to show: an absolute path (sent as a file:// URI) or a file:// URI."},
    {.name = "sound", .field = &ShowRequest::sound, .value = text(1, max_sound_bytes),
     .required = false, .in_update = true, .carried = hint("sound-name", "s"), .nul_checked = true,
     .description = "A sound theme name to play, such as message-new-instant."},
    {.name = "sound_file", .field = &ShowRequest::sound_file, .value = absolute_path(max_sound_bytes),
     .required = false, .in_update = true, .carried = hint("sound-file", "s"), .nul_checked = true,
     .description = "A sound file to play, by its absolute path."},
    {.name = "silent", .field = &ShowRequest::silent, .value = boolean(),
     .required = false, .in_update = true, .carried = hint("suppress-sound", "b"), .nul_checked = false,
     .description = "With true, asks the server to play no sound; false sends nothing."},
    {.name = "category", .field = &ShowRequest::category, .value = plain_name(max_category_bytes),
     .required = false, .in_update = true, .carried = hint("category", "s"), .nul_checked = true,
     .description = "The kind of notification, such as im.received or transfer.complete."},
    {.name = "transient", .field = &ShowRequest::transient, .value = boolean(),
     .required = false, .in_update = true, .carried = hint("transient", "b"), .nul_checked = false,
     .description = "With true, asks the server to keep no record of it; false sends nothing."},
    {.name = "resident", .field = &ShowRequest::resident, .value = boolean(),
     .required = false, .in_update = true, .carried = hint("resident", "b"), .nul_checked = false,
     .description = "With true, asks the server to keep it when an action is invoked; false sends nothing."},
    {.name = "timeout_ms", .field = &ShowRequest::timeout_ms, .value = integer(1, max_timeout_ms, -1),
     .required = false, .in_update = true, .carried = argument("expire_timeout", "i"), .nul_checked = false,
     .description = "Milliseconds until it expires, or -1 for the server's default; without it, it never expires."},
    {.name = "without_actions", .field = &ShowRequest::without_actions, .value = one_of(without_actions_names),
     .required = false, .in_update = false, .carried = not_sent, .nul_checked = false,
     .description = "On a server that cannot draw buttons: report unavailable (the default), or show it without them."},
}};

// The members of "reply". Its placeholder and submit texts reach only a
// server that opens a reply field.
inline constexpr std::array<ReplyMember, 3> reply_members = {{
    {.name = "label", .field = &ReplyRequest::label, .value = text(1, max_reply_text_bytes),
     .required = true, .in_update = false, .carried = argument("actions", "as"), .nul_checked = true,
     .description = "The reply button's label."},
    {.name = "placeholder", .field = &ReplyRequest::placeholder, .value = text(1, max_reply_text_bytes),
     .required = false, .in_update = false, .carried = hint("x-kde-reply-placeholder-text", "s"), .nul_checked = true,
     .description = "The text shown in the empty reply field."},
    {.name = "submit", .field = &ReplyRequest::submit, .value = text(1, max_reply_text_bytes),
     .required = false, .in_update = false, .carried = hint("x-kde-reply-submit-button-text", "s"), .nul_checked = true,
     .description = "The label of the reply field's send button."},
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
