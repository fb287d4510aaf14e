// Fuzz target for the request line: any UTF-8 text, as the line reader hands
// it over (it refuses other bytes before the parser sees them).
//
// Beyond "does not crash":
// - every refusal names a position inside the text;
// - every accepted line is JSON to nlohmann-json, a parser written apart
//   from ours, with the same title, body and labels. Only accepted lines
//   are compared: the bridge rightly refuses much that nlohmann takes
//   (duplicate and unknown keys, numbers, nesting, a byte order mark);
// - nlohmann's own writing of the request reads back unchanged;
// - keeping only enough to validate changes neither the parse nor the
//   verdict of validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "request.h"
#include "require.h"

namespace {

using nlohmann::json;

bool is_string_equal(const json& value, const std::string& expected)
{
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_label_list_equal(const json& value, const std::vector<std::string>& expected)
{
    if (!value.is_array() || value.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!is_string_equal(value[i], expected[i])) return false;
    return true;
}

// An optional member: absent in both, or the same string.
bool is_optional_equal(const json& object, const char* key, const std::optional<std::string>& expected)
{
    if (!object.contains(key)) return !expected;
    return expected && is_string_equal(object[key], *expected);
}

bool is_urgency_equal(const json& object, const std::optional<bridge::Urgency>& expected)
{
    if (!object.contains("urgency")) return !expected;
    if (!expected || !object["urgency"].is_string()) return false;
    const auto named = bridge::urgency_named(object["urgency"].get_ref<const std::string&>());
    // A name outside the three is kept as a value above the last.
    return named ? *named == *expected : *expected > bridge::Urgency::critical;
}

bool is_token_wish_equal(const json& object, bool expected)
{
    if (!object.contains("activation_token")) return !expected;
    return object["activation_token"].is_boolean() && object["activation_token"].get<bool>() == expected;
}

bool is_reply_equal(const json& object, const std::optional<bridge::ReplyRequest>& expected)
{
    if (!object.contains("reply")) return !expected;
    const json& reply = object["reply"];
    if (!expected || !reply.is_object()) return false;
    for (const auto& [key, member] : reply.items())
        if (key != "label" && key != "placeholder" && key != "submit") return false;
    return reply.contains("label") && is_string_equal(reply["label"], expected->label) &&
           is_optional_equal(reply, "placeholder", expected->placeholder) &&
           is_optional_equal(reply, "submit", expected->submit);
}

// An optional integer member: absent in both, or the same number (the
// bridge keeps one beyond 64 bits at the nearest bound).
bool is_integer_equal(const json& object, const char* key, const std::optional<std::int64_t>& expected)
{
    if (!object.contains(key)) return !expected;
    const json& number = object[key];
    if (!expected) return false;
    if (number.is_number_unsigned())
        return number.get<std::uint64_t>() > INT64_MAX ? *expected == INT64_MAX
                                                         : number.get<std::int64_t>() == *expected;
    // A negative integer past 64 bits is a float to nlohmann.
    if (number.is_number_float()) return *expected == INT64_MIN;
    return number.is_number_integer() && number.get<std::int64_t>() == *expected;
}

bool is_flag_equal(const json& object, const char* key, bool expected)
{
    if (!object.contains(key)) return !expected;
    return object[key].is_boolean() && object[key].get<bool>() == expected;
}

bool is_carried_equal(const json& value, const bridge::ShowRequest& request)
{
    const bool without_actions_equal =
        !value.contains("without_actions")
            ? request.without_actions == bridge::WithoutActions::unavailable
            : value["without_actions"].is_string() &&
                  (value["without_actions"] == "unavailable"
                       ? request.without_actions == bridge::WithoutActions::unavailable
                       : value["without_actions"] == "show" ? request.without_actions == bridge::WithoutActions::show
                                                            : request.without_actions > bridge::WithoutActions::show);
    return is_integer_equal(value, "progress", request.progress) && is_optional_equal(value, "image", request.image) &&
           is_optional_equal(value, "sound", request.sound) &&
           is_optional_equal(value, "sound_file", request.sound_file) && is_flag_equal(value, "silent", request.silent) &&
           is_optional_equal(value, "category", request.category) &&
           is_flag_equal(value, "transient", request.transient) && is_flag_equal(value, "resident", request.resident) &&
           is_integer_equal(value, "timeout_ms", request.timeout_ms) && without_actions_equal;
}

// The request as nlohmann reads the same text, held to the same shape.
bool same_request(const json& value, const bridge::ShowRequest& request)
{
    const json no_labels = json::array();
    if (value.is_object()) {
        static const std::set<std::string> known = {
            "title",    "body",       "actions",  "app_name", "app_icon",  "desktop_entry", "urgency",
            "activation_token", "reply", "progress", "image", "sound", "sound_file", "silent",
            "category", "transient", "resident", "timeout_ms", "without_actions"};
        for (const auto& [key, member] : value.items())
            if (!known.contains(key)) return false;
        return value.contains("title") && is_string_equal(value["title"], request.title) &&
               value.contains("body") && is_string_equal(value["body"], request.body) &&
               is_label_list_equal(value.contains("actions") ? value["actions"] : no_labels, request.actions) &&
               is_optional_equal(value, "app_name", request.app_name) &&
               is_optional_equal(value, "app_icon", request.app_icon) &&
               is_optional_equal(value, "desktop_entry", request.desktop_entry) &&
               is_urgency_equal(value, request.urgency) && is_token_wish_equal(value, request.activation_token) &&
               is_reply_equal(value, request.reply) && is_carried_equal(value, request);
    }
    return value.is_array() && (value.size() == 2 || value.size() == 3) && is_string_equal(value[0], request.title) &&
           is_string_equal(value[1], request.body) &&
           is_label_list_equal(value.size() == 3 ? value[2] : no_labels, request.actions);
}

void check_refusal_position(const std::string& message, std::string_view line)
{
    const auto at = message.rfind(" at line ");
    require(at != std::string::npos, "refusal without its position");
    char* rest = nullptr;
    const auto line_number = std::strtoull(message.c_str() + at + 9, &rest, 10);
    require(std::string_view(rest).starts_with(" column "), "refusal without its column");
    const auto column = std::strtoull(rest + 8, nullptr, 10);
    std::size_t lines = 1;
    for (const char c : line) lines += c == '\n';
    require(line_number >= 1 && line_number <= lines, "refusal on a line beyond the text");
    require(column <= line.size(), "refusal at a column beyond the text");
}

void check_kept_enough_to_validate(std::string_view line, const bridge::Result<bridge::ShowRequest>& whole)
{
    const auto kept = bridge::parse_request(line, bridge::Keep::enough_to_validate);
    require(kept.has_value() == whole.has_value(), "keeping less changed the parse");
    if (!whole) {
        require(kept.error().to_string() == whole.error().to_string(), "keeping less changed the refusal");
        return;
    }
    const auto whole_valid = bridge::validate_request(*whole);
    const auto kept_valid = bridge::validate_request(*kept);
    require(whole_valid.has_value() == kept_valid.has_value(), "keeping less changed the verdict");
    if (whole_valid)
        require(*kept == *whole, "keeping less changed a valid request");
    else
        require(kept_valid.error().to_string() == whole_valid.error().to_string(),
                "keeping less changed the validation message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (!bridge::is_valid_utf8(line)) return 0;

    const auto parsed = bridge::parse_request(line);
    check_kept_enough_to_validate(line, parsed);
    if (!parsed) {
        check_refusal_position(parsed.error().to_string(), line);
        return 0;
    }

    const json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    require(!value.is_discarded(), "accepted a line that nlohmann-json refuses");
    require(same_request(value, *parsed), "nlohmann-json reads another request");

    // nlohmann writes an integer that it read as a float with an exponent,
    // which the bridge rightly refuses.
    const auto float_member = [&](const char* key) {
        return value.is_object() && value.contains(key) && value[key].is_number_float();
    };
    if (float_member("progress") || float_member("timeout_ms")) return 0;
    const auto again = bridge::parse_request(value.dump());
    require(again.has_value() && *again == *parsed, "nlohmann-json's writing of the request reads back changed");

    (void)bridge::notification_actions(parsed->actions, parsed->reply);
    return 0;
}
