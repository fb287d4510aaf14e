// Prints the JSON Schema (draft 2020-12) of the line protocol: the request
// and update lines from the program's own member table, and the event lines
// it writes. schema/notification-actions-linux.schema.json is its output
// (tests/schema holds the two to each other and to the program).
//   build/tools/request_schema > schema/notification-actions-linux.schema.json
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_tree.h"
#include "protocol.h"
#include "request.h"
#include "request_members.h"

namespace bridge::tools {
namespace {

// Builds a single Json tree from the member tables and prints it. Request members go from
// request_members through member_schema into the request definition, and the array and update
// forms refer back to those properties by path, so limits are written once. Event lines are
// described by hand in event_schemas and collected under one oneOf. protocol_schema joins the
// parts under $defs, and main sends the text to write_all. The paths are plain strings, so the
// names used as keys and in references have to stay in step.
constexpr std::string_view schema_id = "urn:notification-actions-linux:line-protocol";
// The string holds a backslash followed by u0000, an escape for the regular expression to read,
// and no real NUL.
constexpr std::string_view no_nul = "\\u0000";
// Matches a single forbidden character anywhere in the text. Used under "not", it refuses "a b"
// because of the space and lets "a-b" through.
constexpr std::string_view not_a_plain_name = "[^A-Za-z0-9._-]";

// Callers append further sentences after a space, so the table's text must end in exactly one full
// stop: "The title" becomes "The title." and "The title." stays as it is.
std::string sentence_end(std::string_view description)
{
    return description.ends_with('.') ? std::string(description) : std::string(description) + ".";
}

// A minimum of 0 and a maximum of 64 give "At most 64 bytes of UTF-8."; a minimum of 1 with the
// NUL check gives "1 to 64 bytes of UTF-8, without NUL."
std::string bytes_of_text(std::size_t min_bytes, std::size_t max_bytes, bool nul_checked)
{
    std::string out = min_bytes == 0 ? "At most " + std::to_string(max_bytes)
                                     : std::to_string(min_bytes) + " to " + std::to_string(max_bytes);
    out += " bytes of UTF-8";
    if (nul_checked) out += ", without NUL";
    return out + ".";
}

// The byte limit in our own keyword, and the bound in characters that
// follows from it (a character takes one to four bytes).
void add_byte_limit(Json& schema, std::size_t max_bytes)
{
    // The same number fits both keywords because a text never has more characters than bytes. It
    // is the looser bound: 64 characters of four bytes pass a maxLength of 64 yet take 256 bytes,
    // which only x-max-bytes expresses. Standard validators do not enforce that keyword.
    schema.add("maxLength", max_bytes);
    schema.add("x-max-bytes", max_bytes);
}

// Shared by request members, single labels and the members of a reply. The description must
// already end its sentence, since the limits are appended to it after a space.
Json text_schema(const Value& value, bool nul_checked, std::string description)
{
    Json schema = Json::object();
    const std::string most = std::to_string(value.max_bytes);
    switch (value.shape) {
    case Shape::text: description += " " + bytes_of_text(value.min_bytes, value.max_bytes, nul_checked); break;
    case Shape::plain_name:
        description += " 1 to " + most + " bytes of ASCII letters, digits, '-', '_' and '.'.";
        break;
    case Shape::absolute_path: description += " At most " + most + " bytes, beginning with '/', without NUL."; break;
    case Shape::path_or_file_uri:
        description += " At most " + most + " bytes, beginning with '/' or 'file://', without NUL.";
        break;
    default: break;
    }
    schema.add("description", description);
    schema.add("type", json_type(value.shape));
    // A minimum of 0 needs no keyword, as that is what minLength defaults to. At 1, bytes and
    // characters agree: both mean the text is not empty.
    if (value.min_bytes > 0) schema.add("minLength", value.min_bytes);
    add_byte_limit(schema, value.max_bytes);
    // The required beginning goes under "pattern" and the forbidden characters go under "not", so
    // a path can carry both rules. Two "pattern" members would be duplicate keys, which Json::add
    // does not prevent.
    if (value.shape == Shape::absolute_path) schema.add("pattern", "^/");
    if (value.shape == Shape::path_or_file_uri) schema.add("pattern", "^(/|file://)");
    // Patterns say what may not occur, so that no dialect's '$' (which
    // may match before a final line feed) lets a character through.
    if (value.shape == Shape::plain_name)
        schema.add("not", Json::object({{"pattern", not_a_plain_name}}));
    else if (nul_checked)
        schema.add("not", Json::object({{"pattern", no_nul}}));
    return schema;
}

// Works like the request's member loop, but sends each row straight to text_schema, so
// reply_members can hold only text shapes.
Json reply_schema(std::string description)
{
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& row : reply_members) {
        properties.add(std::string(row.name), text_schema(row.value, row.nul_checked, sentence_end(row.description)));
        if (row.required) required.push(row.name);
    }
    return Json::object({{"description", description},
                         {"type", json_type(Shape::reply)},
                         {"properties", properties},
                         {"required", required},
                         {"additionalProperties", false}});
}

// Picks the schema by the row's shape. The JSON type comes from json_type, while the limits come
// from the fields of Value that belong to that shape.
Json member_schema(const RequestMember& row)
{
    const Value& value = row.value;
    std::string description = sentence_end(row.description);
    const std::string_view type = json_type(value.shape);
    switch (value.shape) {
    case Shape::text:
    case Shape::plain_name:
    case Shape::absolute_path:
    case Shape::path_or_file_uri: return text_schema(value, row.nul_checked, description);
    case Shape::name: {
        Json names = Json::array();
        for (const auto name : value.names) names.push(name);
        return Json::object({{"description", description}, {"type", type}, {"enum", names}});
    }
    // The optional extra value is named before the range: with also at -1, min at 0 and max at 10,
    // the text reads "-1, or an integer from 0 to 10".
    case Shape::integer: {
        const std::string range = std::to_string(value.min) + " to " + std::to_string(value.max);
        description += value.also ? " " + std::to_string(*value.also) + ", or an integer from " + range
                                  : " An integer from " + range;
        // This rule is given in words because JSON Schema counts 1.0 as an integer, so "type"
        // alone would let it through.
        description += ", written without a fraction or an exponent.";
        Json schema = Json::object({{"description", description}, {"type", type}});
        if (!value.also) return schema.add("minimum", value.min).add("maximum", value.max);
        // The type stays outside and holds for both branches. With anyOf, an extra value that also
        // lies inside the range is still accepted, where oneOf would refuse it for matching twice.
        return schema.add("anyOf", Json::array({Json::object({{"const", *value.also}}),
                                                Json::object({{"minimum", value.min}, {"maximum", value.max}})}));
    }
    case Shape::boolean: return Json::object({{"description", description}, {"type", type}});
    // The lower bound on the count appears only in the description, because it depends on whether
    // the request has a reply. The keyword cannot stand here, as the array and update forms refer
    // to this same schema; request_schema and request_array_schema add it where it applies.
    case Shape::labels: {
        description += " " + std::to_string(value.min_items) + " to " + std::to_string(value.max_items) +
                       " labels, or 0 to " + std::to_string(value.max_items) + " with a reply.";
        // In this shape the byte limits, like the NUL check, apply to each label, while the item
        // limits apply to the list.
        const Value label = text(value.min_bytes, value.max_bytes);
        return Json::object({{"description", description},
                             {"type", type},
                             {"items", text_schema(label, row.nul_checked, "A label.")},
                             {"maxItems", value.max_items}});
    }
    case Shape::reply: return reply_schema(description);
    }
    // A shape without a case above would come out as null, which is no schema, so a new shape
    // needs its own case.
    return {};
}

// The path follows the nesting that protocol_schema and request_schema build, so renaming
// "request" or "properties" there breaks each reference. The name is inserted unescaped and must
// not contain '/' or '~', which have a meaning in JSON Pointer.
std::string property_ref(std::string_view name) { return "#/$defs/request/properties/" + std::string(name); }

Json request_schema()
{
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& row : request_members) {
        properties.add(std::string(row.name), member_schema(row));
        if (row.required) required.push(row.name);
    }
    // Without a reply button the actions are the only answer, so at least
    // one is needed (the check is validate_request's).
    const auto& actions = *std::ranges::find(request_members, "actions", &RequestMember::name);
    // Both keywords are needed: minItems says nothing about an absent member, and "required" alone
    // would accept an empty list. The bound is read from the actions row, so request_members must
    // keep a row of that name.
    const Json actions_needed = Json::object(
        {{"required", Json::array({"actions"})},
         {"properties", Json::object({{"actions", Json::object({{"minItems", actions.value.min_items}})}})}});
    // A line without "reply" fails the "if" and must then meet "else". A line with it has no
    // further condition, as there is no "then".
    return Json::object({
        {"title", "Request line"},
        {"description",
         "The first line the parent writes: one JSON object on one line, ended by LF. Lengths are in bytes of "
         "UTF-8 (x-max-bytes); maxLength is the bound in characters that follows from them. Any other member, "
         "a duplicate member or a number with a fraction or an exponent is refused."},
        {"type", "object"},
        {"properties", properties},
        {"required", required},
        {"additionalProperties", false},
        {"if", Json::object({{"required", Json::array({"reply"})}})},
        {"else", actions_needed},
    });
}

// prefixItems only describes positions, so minItems makes all three present and maxItems shuts out
// a fourth. The array form has no place for a reply, hence at least one action; in this draft a
// keyword beside $ref applies together with it.
Json request_array_schema()
{
    return Json::object({
        {"title", "Request line, as an array"},
        {"description", "The same request as [title, body, actions], without any other member."},
        {"type", "array"},
        {"prefixItems", Json::array({Json::object({{"$ref", property_ref("title")}}),
                                     Json::object({{"$ref", property_ref("body")}}),
                                     Json::object({{"$ref", property_ref("actions")}, {"minItems", 1}})})},
        {"minItems", 3},
        {"maxItems", 3},
    });
}

// Lists only the rows marked in_update and requires none of them, so an empty update object also
// fits the schema.
Json update_schema()
{
    constexpr std::string_view back_to_default = "As in the request; null takes it back to absent (a flag to false).";
    const Json null = Json::object({{"type", "null"}});
    Json changes = Json::object();
    for (const auto& row : request_members) {
        if (!row.in_update) continue;
        const Json same = Json::object({{"$ref", property_ref(row.name)}});
        // null needs a branch of its own because the referenced schema fixes the member's type and
        // would refuse it.
        if (nullable_in_update(row.field))
            changes.add(std::string(row.name), Json::object({{"description", back_to_default},
                                                             {"anyOf", Json::array({same, null})}}));
        else
            changes.add(std::string(row.name), same);
    }
    // Whether the changed notification is still valid depends on its present state, which a schema
    // for one line cannot see, so that rule is given in words only.
    const Json update = Json::object({
        {"description",
         "The members to change, with the request's types and limits; the others stay as they are. The "
         "notification as changed must still be a valid request: without a reply button it needs an action."},
        {"type", "object"},
        {"properties", changes},
        {"additionalProperties", false},
    });
    return Json::object({
        {"title", "Update line"},
        {"description",
         "After shown, a line that begins with {\"update\" (white space allowed after the brace) changes the "
         "notification in place; it is answered with updated or refused."},
        {"type", "object"},
        {"properties", Json::object({{"update", update}})},
        {"required", Json::array({"update"})},
        {"additionalProperties", false},
    });
}

// A field of an event line besides "event" itself; "required" decides whether its name also enters
// the schema's required list.
struct EventField {
    std::string_view name;
    Json schema;
    bool required;
};

// Fixing "event" to a constant lets a reader tell the lines apart, and means that one line matches
// at most one event schema. The fields are taken by value so that their schemas can be moved into
// the result.
Json event_schema(std::string_view name, std::string_view description, std::vector<EventField> fields = {})
{
    Json properties = Json::object({{"event", Json::object({{"const", name}})}});
    Json required = Json::array({"event"});
    for (auto& field : fields) {
        properties.add(std::string(field.name), std::move(field.schema));
        if (field.required) required.push(field.name);
    }
    return Json::object({{"description", description},
                         {"type", "object"},
                         {"properties", properties},
                         {"required", required},
                         {"additionalProperties", false}});
}

// The lower bound is 0, not 1, because a notification sent through the portal is reported with id
// 0. The upper bound, 4294967295, fits the signed 64-bit integer that Json stores.
Json notification_id()
{
    return Json::object({{"description", "The server's id for the notification."},
                         {"type", "integer"},
                         {"minimum", 0},
                         {"maximum", std::numeric_limits<std::uint32_t>::max()}});
}

// Shared by click, action and reply. It is never required, since the token depends on both the
// request and the server.
EventField activation_token()
{
    return {"activation_token",
            Json::object({{"description",
                           "The activation token the server sent with the press, when the request asked for it "
                           "and the server sent one."},
                          {"type", "string"}}),
            false};
}

// Every line the program writes on standard output, as event_line in
// src/protocol.cpp writes it.
std::vector<std::pair<std::string_view, Json>> event_schemas()
{
    // The reasons are listed by hand, so a new one has to be added here before the schema accepts
    // it.
    Json reasons = Json::array();
    for (const auto reason : {reason::session_bus_unavailable, reason::service_unavailable,
                              reason::capabilities_unavailable, reason::actions_unsupported})
        reasons.push(reason);
    // Each name is given twice: the first forms the key under $defs and the second the constant in
    // the schema, so the two must match. Button positions count from 0, which makes the highest
    // index max_actions - 1.
    return {
        {"shown", event_schema("shown", "The server shows the notification.",
                               {{"notification_id", notification_id(), true},
                                {"buttons",
                                 Json::object({{"description",
                                                "Present, and false, when the notification is shown without buttons "
                                                "on a server that cannot draw them (without_actions: show)."},
                                               {"const", false}}),
                                 false},
                                {"via",
                                 Json::object({{"description",
                                                "Present, and portal, when the notification went through the desktop "
                                                "portal, which gives no id: notification_id is then 0."},
                                               {"const", "portal"}}),
                                 false}})},
        {"click", event_schema("click", "The user clicked the notification itself.", {activation_token()})},
        {"action",
         event_schema("action", "The user pressed a button.",
                      {{"index",
                        Json::object({{"description", "The position of the button's label in actions."},
                                      {"type", "integer"},
                                      {"minimum", 0},
                                      {"maximum", max_actions - 1}}),
                        true},
                       activation_token()})},
        {"reply", event_schema("reply", "The user answered with the reply button.",
                               {{"text",
                                 Json::object({{"description",
                                                "What the user typed into the server's reply field; absent where "
                                                "the server drew a plain button."},
                                               {"type", "string"}}),
                                 false},
                                activation_token()})},
        {"closed", event_schema("closed", "The notification is gone; the last line of a run that showed it.")},
        {"unavailable", event_schema("unavailable", "This desktop cannot show actionable notifications; the only line.",
                                     {{"reason",
                                       Json::object({{"description",
                                                      "Why; notification-service-unavailable does not occur with a "
                                                      "working D-Bus library."},
                                                     {"type", "string"},
                                                     {"enum", reasons}}),
                                       true}})},
        {"updated", event_schema("updated", "An update line was carried out.",
                                 {{"notification_id", notification_id(), true}})},
        {"refused", event_schema("refused", "An update line was not carried out; the notification stays as it was.",
                                 {{"message",
                                   Json::object({{"description", "Why, as the program's error lines say it."},
                                                 {"type", "string"}}),
                                   true}})},
    };
}

Json protocol_schema()
{
    Json defs = Json::object({{"request", request_schema()},
                              {"request_array", request_array_schema()},
                              {"update", update_schema()}});
    // The events are walked twice so that the "event" choice stands ahead of the definitions it
    // points to. Both loops must build the same "event_" key, such as event_shown, or the
    // references lead nowhere.
    Json any_event = Json::array();
    const auto events = event_schemas();
    for (const auto& [name, schema] : events)
        any_event.push(Json::object({{"$ref", "#/$defs/event_" + std::string(name)}}));
    defs.add("event", Json::object({{"title", "Event line"},
                                    {"description", "One line the program writes on standard output."},
                                    {"oneOf", any_event}}));
    for (const auto& [name, schema] : events) defs.add("event_" + std::string(name), schema);
    // The top level holds definitions and sets no condition of its own, so a validator has to be
    // pointed at one of them, such as #/$defs/event, to check a line.
    return Json::object({
        {"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"$id", schema_id},
        {"title", "notification-actions-linux line protocol"},
        {"description",
         "The lines a parent writes to the program's standard input (request, update; the other commands are "
         "the line close and blank lines) and the lines the program writes back (event)."},
        {"$defs", defs},
    });
}

// write may take only part of the text, for instance into a pipe, so the loop drops what was taken
// and goes on: 4 of 10 bytes written leaves 6. Empty text succeeds without a call.
bool write_all(std::string_view text)
{
    while (!text.empty()) {
        const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
        // Zero counts as failure too, as a call that makes no progress could otherwise repeat
        // forever.
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace
}  // namespace bridge::tools

// The temporary string lives until the whole expression ends, so the view passed to write_all
// stays valid. Exit status 1 tells the caller that the output may be incomplete.
int main() { return bridge::tools::write_all(bridge::tools::protocol_schema().text()) ? 0 : 1; }
