/*
 * Reads a notification request or an update from JSON, judges a request against its limits, and
 * turns buttons into action keys and pressed keys back into events. The tables request_members and
 * reply_members drive parsing, checking and merging, so a member's name, type and limits come from
 * its row. RequestParser refuses faults of form and leaves limits to validate_request; a bounded
 * parse cuts long values but keeps them recognisably too long. An update goes through
 * parse_update, and updated_request then merges it into a request without validating the result.
 * notification_actions and event_for_action_key must agree on the keys.
 */
#include "request.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "json_reader.h"
#include "request_members.h"

namespace bridge {
namespace {

constexpr std::string_view expected_struct = "struct ShowRequest";
constexpr std::string_view expected_string = "a string";
constexpr std::string_view expected_sequence = "a sequence";

constexpr std::string_view expected_update_command = "struct UpdateCommand";
constexpr std::string_view expected_update = "struct NotificationUpdate";
constexpr std::string_view expected_integer = "an integer";

constexpr std::size_t member_count = request_members.size();
// An update names the members it gives as bits.
static_assert(member_count <= 32);

template <class Row, std::size_t N>
constexpr auto names_of(const std::array<Row, N>& rows)
{
    // Place m here is row m of the table, so a place found among the names indexes the rows
    // directly.
    std::array<std::string_view, N> names{};
    for (std::size_t m = 0; m < N; ++m) names[m] = rows[m].name;
    return names;
}
constexpr auto member_names = names_of(request_members);
constexpr auto reply_member_names = names_of(reply_members);

constexpr std::size_t update_member_count =
    static_cast<std::size_t>(std::ranges::count_if(request_members, &RequestMember::in_update));
// An update's members in the same order, each with its place in
// request_members.
constexpr auto update_members = [] {
    // If rows 0 and 2 can be updated, this holds {0, 2}, and the second update name stands for row
    // 2. The size comes from the same in_update test, so the filling ends exactly at the array's
    // end.
    std::array<std::size_t, update_member_count> members{};
    std::size_t at = 0;
    for (std::size_t m = 0; m < member_count; ++m)
        if (request_members[m].in_update) members[at++] = m;
    return members;
}();
constexpr auto update_member_names = [] {
    std::array<std::string_view, update_member_count> names{};
    for (std::size_t at = 0; at < update_member_count; ++at) names[at] = request_members[update_members[at]].name;
    return names;
}();

constexpr const RequestMember& member_named(std::string_view name)
{
    // The name must be in the table, since the found row is used without asking whether the search
    // succeeded. The result refers to the table's own row, not to a copy.
    return *std::ranges::find(request_members, name, &RequestMember::name);
}
// The array form's elements: title, body, actions.
constexpr const RequestMember& title_member = member_named("title");
constexpr const RequestMember& body_member = member_named("body");
constexpr const RequestMember& actions_member = member_named("actions");

template <std::size_t N>
std::string expected_members(const std::array<std::string_view, N>& names)
{
    // One name alone is expected as itself, not as one of a list.
    std::string out = N == 1 ? "expected " : "expected one of ";
    for (const auto name : names) {
        // The comma test compares text, so it relies on the names being distinct. Two names come
        // out as "expected one of `title`, `body`".
        if (name != names.front()) out += ", ";
        out += '`';
        out += name;
        out += '`';
    }
    return out;
}

// The member of `names` that `key` is, or a fault: unknown, or seen before.
template <std::size_t N>
std::optional<std::size_t> known_member(JsonReader& json, const std::string& key,
                                        const std::array<std::string_view, N>& names, std::array<bool, N>& seen)
{
    const auto found = std::ranges::find(names, key);
    if (found == names.end()) {
        json.fault_unplaced("unknown field `" + key + "`, " + expected_members(names));
        return std::nullopt;
    }
    const auto member = static_cast<std::size_t>(found - names.begin());
    if (seen[member]) {
        json.fault_unplaced("duplicate field `" + key + "`");
        return std::nullopt;
    }
    // The mark is set on the key, before its value is read. A repeated key is therefore refused
    // instead of replacing the earlier value, and all_required_seen can tell later which members
    // were named.
    seen[member] = true;
    return member;
}

constexpr std::string_view expected_reply = "struct ReplyRequest";

// Walks the request's fixed shape, or an update's, over a JsonReader.
// Every read_* returns false once the reader holds a fault; the first
// fault stands.
class RequestParser {
public:
    // The bound changes only how much of strings and labels is kept; the line's syntax is read in
    // full either way.
    RequestParser(std::string_view line, Keep keep) : json_(line), bounded_(keep == Keep::enough_to_validate) {}

    // The request is filled in place but handed out only once the line has been read to its end; a
    // fault part-way discards it.
    Result<ShowRequest> parse()
    {
        ShowRequest request;
        if (!read_request(request)) return fail(json_.fault_text());
        return finish(std::move(request));
    }

    // {"update":{...}}: one member, whose object holds the members to change.
    Result<RequestUpdate> parse_update()
    {
        RequestUpdate update;
        if (!read_update(update)) return fail(json_.fault_text());
        return finish(std::move(update));
    }

private:
    using Kind = JsonReader::Kind;
    using Step = JsonReader::Step;

    template <class T>
    Result<T> finish(T value)
    {
        // Whitespace may follow the value, but nothing else may: {"update":{}} x is refused
        // although its object was complete.
        if (json_.skip_whitespace()) {
            json_.fault_at_next("trailing characters");
            return fail(json_.fault_text());
        }
        return value;
    }

    bool read_update(RequestUpdate& update)
    {
        const auto c = json_.skip_whitespace();
        if (!c) return json_.fault_at_next("EOF while parsing a value");
        if (*c != '{') return json_.invalid_type(expected_update_command);
        json_.take();
        JsonReader::Container outer{Kind::object};
        constexpr std::array<std::string_view, 1> outer_names = {"update"};
        std::array<bool, 1> seen{};
        // The index is ignored because "update" is the one name that known_member can accept here.
        const auto read_changes = [&](std::size_t) {
            const auto open = json_.skip_whitespace();
            if (!open) return json_.fault_at_next("EOF while parsing a value");
            if (*open != '{') return json_.invalid_type(expected_update);
            json_.take();
            JsonReader::Container inner{Kind::object};
            // leave receives the outcome on success and failure alike, so every container opened
            // after its bracket was taken is passed to it once. A new early return between the two
            // would break that.
            return json_.leave(inner, read_update_members(update, inner));
        };
        // The missing-member test runs only after the object was read to its end, so it cannot
        // displace an earlier fault. An empty inner object is allowed: {"update":{}} leaves given
        // at 0 and changes nothing.
        const bool ok = read_object_members(outer, outer_names, seen, read_changes) &&
                        (seen[0] || json_.fault_unplaced("missing field `update`"));
        return json_.leave(outer, ok);
    }

    // In an update, null takes an optional member back to its default:
    // absent, or false.
    bool read_update_members(RequestUpdate& update, JsonReader::Container& object)
    {
        std::array<bool, update_member_count> seen{};
        return read_object_members(object, update_member_names, seen, [&](std::size_t at) {
            // Two numberings meet here: seen goes by the place in the update list, given by the
            // place in request_members. With update_members {0, 2}, the second name has at 1 and
            // member 2, and sets the bit worth 4.
            const std::size_t member = update_members[at];
            // The bit is set for null as well. The member in values then keeps its default, and
            // updated_request copies that default over the old value.
            update.given |= std::uint32_t{1} << member;
            const RequestMember& row = request_members[member];
            // Null is tried only for a nullable member whose value begins with 'n'; in other cases
            // the member's ordinary reading decides.
            if (nullable_in_update(row.field) && json_.skip_whitespace() == 'n' && json_.take_null()) return true;
            return read_member(update.values, row);
        });
    }

    bool read_request(ShowRequest& request)
    {
        const auto c = json_.skip_whitespace();
        if (!c) return json_.fault_at_next("EOF while parsing a value");
        if (*c == '{') {
            json_.take();
            JsonReader::Container object{Kind::object};
            return json_.leave(object, read_members(request, object));
        }
        // The array form carries title, body and actions by position; the other members can be
        // given only in the object form.
        if (*c == '[') {
            json_.take();
            JsonReader::Container list{Kind::list};
            return json_.leave(list, read_positions(request, list));
        }
        return json_.invalid_type(expected_struct);
    }

    // Reads an object's members up to its closing brace, each key one of
    // `names` and seen once; `read_value` reads the value of a member.
    template <std::size_t N, class ReadValue>
    bool read_object_members(JsonReader::Container& object, const std::array<std::string_view, N>& names,
                             std::array<bool, N>& seen, ReadValue read_value)
    {
        // A key is judged before its colon and value, so an unknown or repeated one stops the
        // parse without its value being read. True means that the object's end was reached, which
        // is why callers may then test for missing members.
        for (;;) {
            const Step next = json_.next_in(object);
            if (next == Step::fault) return false;
            if (next == Step::end) return true;
            std::string key;
            if (!json_.read_key(key)) return false;
            const auto member = known_member(json_, key, names, seen);
            if (!member || !json_.read_colon() || !read_value(*member)) return false;
        }
    }

    bool read_members(ShowRequest& request, JsonReader::Container& object)
    {
        std::array<bool, member_count> seen{};
        const auto read_value_of = [&](std::size_t member) { return read_member(request, request_members[member]); };
        return read_object_members(object, member_names, seen, read_value_of) &&
               all_required_seen(request_members, seen);
    }

    template <class Field, std::size_t N>
    bool all_required_seen(const std::array<MemberRow<Field>, N>& rows, const std::array<bool, N>& seen)
    {
        // The first missing member in table order is the one named, whatever the order of the keys
        // on the line.
        for (std::size_t m = 0; m < N; ++m)
            if (rows[m].required && !seen[m])
                return json_.fault_unplaced("missing field `" + std::string(rows[m].name) + "`");
        return true;
    }

    template <class Field, class Object>
    bool read_member(Object& object, const MemberRow<Field>& row)
    {
        // The member's C++ type picks the read_value overload. A member of a new type needs an
        // overload here and in MemberCheck; TextsOf would compile without one and pass over its
        // text.
        return with_field(row, object, [&](auto& value) { return read_value(value, row.value); });
    }

    // One reading per C++ type of the members.
    bool read_value(std::string& out, const Value& value) { return read_string_value(out, value.max_bytes); }
    bool read_value(std::optional<std::string>& out, const Value& value)
    {
        // The member becomes present before its text is read. Null is refused here, as a string
        // must open with a quote; only an update gives null a meaning, before it gets this far.
        return read_string_value(out.emplace(), value.max_bytes);
    }
    bool read_value(std::vector<std::string>& out, const Value& value) { return read_labels(out, value); }
    bool read_value(bool& out, const Value&) { return json_.read_bool(out); }
    bool read_value(std::optional<std::int64_t>& out, const Value&) { return read_integer_value(out.emplace()); }
    bool read_value(std::optional<ReplyRequest>& out, const Value&) { return read_reply(out.emplace()); }
    // A name other than `names` is kept as the value past the last, which
    // validate_request refuses.
    template <class Enum>
        requires std::is_enum_v<Enum>
    bool read_value(Enum& out, const Value& value)
    {
        // The longest name is the bound, so a cut text cannot turn into a valid name. With names
        // "a" and "bcd" the bound is 3: "bcdefg" is kept as "bcde", matches neither and becomes 2.
        // The list must hold at least one name.
        const std::size_t longest = std::ranges::max(value.names, {}, &std::string_view::size).size();
        std::string name;
        if (!read_string_value(name, longest)) return false;
        out = static_cast<Enum>(std::ranges::find(value.names, name) - value.names.begin());
        return true;
    }
    template <class Enum>
        requires std::is_enum_v<Enum>
    bool read_value(std::optional<Enum>& out, const Value& value)
    {
        return read_value(out.emplace(), value);
    }

    bool read_reply(ReplyRequest& reply)
    {
        // A reply is accepted as an object only; unlike the request it has no array form.
        const auto c = json_.skip_whitespace();
        if (!c) return json_.fault_at_next("EOF while parsing a value");
        if (*c != '{') return json_.invalid_type(expected_reply);
        json_.take();
        JsonReader::Container object{Kind::object};
        return json_.leave(object, read_reply_members(reply, object));
    }

    bool read_reply_members(ReplyRequest& reply, JsonReader::Container& object)
    {
        std::array<bool, reply_members.size()> seen{};
        const auto read_value_of = [&](std::size_t member) { return read_member(reply, reply_members[member]); };
        return read_object_members(object, reply_member_names, seen, read_value_of) &&
               all_required_seen(reply_members, seen);
    }

    bool read_positions(ShowRequest& request, JsonReader::Container& list)
    {
        const auto element = [&] { return json_.next_in(list); };
        const auto too_short = [&](int present) {
            return json_.fault_unplaced("invalid length " + std::to_string(present) +
                                        ", expected struct ShowRequest with 3 elements");
        };
        Step next = element();
        if (next == Step::fault) return false;
        if (next == Step::end) return too_short(0);
        // The elements use the same rows as the named members, so both forms cut their texts at
        // the same limits.
        if (!read_value(request.title, title_member.value)) return false;
        next = element();
        if (next == Step::fault) return false;
        if (next == Step::end) return too_short(1);
        if (!read_value(request.body, body_member.value)) return false;
        next = element();
        if (next == Step::fault) return false;
        // Two elements are enough, and the actions then stay empty; validate_request decides
        // whether that is acceptable. After a third element no further next_in is called, so the
        // list's end is left to leave.
        return next == Step::end || read_value(request.actions, actions_member.value);
    }

    // Bounded, a string keeps at most one byte past its limit.
    bool read_string_value(std::string& out, std::size_t limit)
    {
        const auto c = json_.skip_whitespace();
        if (!c) return json_.fault_at_next("EOF while parsing a value");
        if (*c != '"') return json_.invalid_type(expected_string);
        json_.take();
        // With a limit of 5, a bounded read keeps 6 bytes of a 500-byte text. That is still over
        // the limit, so validation refuses it just as it would the whole text.
        return json_.read_string(out, bounded_ ? limit + 1 : std::string::npos);
    }

    bool read_integer_value(std::int64_t& out)
    {
        // Only the end of the line is handled here; read_integer judges any other character and is
        // given the wording for a wrong type.
        if (!json_.skip_whitespace()) return json_.fault_at_next("EOF while parsing a value");
        return json_.read_integer(out, expected_integer);
    }

    // Bounded, the list keeps at most one label past its limit, and each
    // label at most one byte past its own.
    bool read_labels(std::vector<std::string>& labels, const Value& value)
    {
        const auto c = json_.skip_whitespace();
        if (!c) return json_.fault_at_next("EOF while parsing a value");
        if (*c != '[') return json_.invalid_type(expected_sequence);
        json_.take();
        JsonReader::Container list{Kind::list};
        bool ok = true;
        std::string dropped;
        for (;;) {
            const Step next = json_.next_in(list);
            // A fault is not an element, so the next test ends the loop for it too; ok is what
            // tells it from a regular end.
            if (next == Step::fault) ok = false;
            if (next != Step::element) break;
            // With max_items 3, four labels are kept, and the fourth is what makes the count
            // refusable. Later ones are read into dropped, so a syntax fault in them is still
            // found.
            const bool keep = !bounded_ || labels.size() <= value.max_items;
            if (keep) labels.emplace_back();
            if (!read_string_value(keep ? labels.back() : dropped, keep ? value.max_bytes : 0)) {
                ok = false;
                break;
            }
        }
        return json_.leave(list, ok);
    }

    JsonReader json_;
    bool bounded_;
};

}  // namespace

Result<ShowRequest> parse_request(std::string_view line, Keep keep) { return RequestParser(line, keep).parse(); }

bool is_update_command(std::string_view line)
{
    // Looks only at the line's beginning, so the rest may still be malformed and fail in
    // parse_update. The brace must be the first byte, and the closing quote is compared too, so
    // {"updated": does not match.
    if (!line.starts_with('{')) return false;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' || line.front() == '\n'))
        line.remove_prefix(1);
    return line.starts_with("\"update\"");
}

Result<RequestUpdate> parse_update(std::string_view line)
{
    // Values are cut just past their limits, so the merged request still has to go through
    // validate_request for an overlong one to be refused.
    return RequestParser(line, Keep::enough_to_validate).parse_update();
}

ShowRequest updated_request(ShowRequest request, const RequestUpdate& update)
{
    // given 5 has bits 0 and 2 set, so rows 0 and 2 are copied and the others keep the request's
    // values. The request is taken by value, so the caller's own copy is unchanged unless it was
    // moved in.
    for (std::size_t m = 0; m < member_count; ++m)
        if ((update.given >> m & 1u) != 0)
            std::visit([&](auto field) { request.*field = update.values.*field; }, request_members[m].field);
    return request;
}

std::optional<Urgency> urgency_named(std::string_view name)
{
    // The place in the list becomes the enumerator's value, so urgency_names and Urgency must keep
    // the same order. Matching is exact, including case.
    const auto found = std::ranges::find(urgency_names, name);
    if (found == urgency_names.end()) return std::nullopt;
    return static_cast<Urgency>(found - urgency_names.begin());
}

namespace {

// 1 to limit bytes of ASCII letters, digits, '-', '_' and '.': a desktop
// entry's id, or a category.
bool is_plain_name(std::string_view name, std::size_t limit)
{
    const auto allowed = [](char c) {
        // The ranges are spelled out so that the locale has no say and bytes outside ASCII are
        // refused.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    };
    return !name.empty() && name.size() <= limit && std::ranges::all_of(name, allowed);
}

bool is_absolute_path(std::string_view path, std::size_t limit)
{
    // Judges the form alone: "/" passes, an empty path does not, and nothing asks whether the path
    // exists.
    return path.starts_with('/') && path.size() <= limit;
}

// A text's limits, refused under `subject`: "notification title",
// "notification reply label".
Result<> check_text(const std::string& subject, const Value& value, std::string_view text)
{
    using std::to_string;
    const std::string most = to_string(value.max_bytes);
    switch (value.shape) {
    case Shape::text:
        // Sizes are in bytes, not characters: a two-byte letter such as é counts as 2. A text of
        // exactly min_bytes or max_bytes passes.
        if (text.size() >= value.min_bytes && text.size() <= value.max_bytes) return {};
        // Without a lower limit only the length can be at fault, so the message leaves out the
        // range.
        if (value.min_bytes == 0) return fail(subject + " exceeds " + most + " bytes");
        return fail(subject + " must contain between " + to_string(value.min_bytes) + " and " + most + " bytes");
    case Shape::plain_name:
        if (is_plain_name(text, value.max_bytes)) return {};
        return fail(subject + " must contain between 1 and " + most + " bytes of letters, digits, '-', '_' and '.'");
    case Shape::absolute_path:
        if (is_absolute_path(text, value.max_bytes)) return {};
        return fail(subject + " must be an absolute path of at most " + most + " bytes");
    case Shape::path_or_file_uri:
        // For a URI only the scheme prefix and the length are judged, and the prefix counts
        // towards the limit.
        if (is_absolute_path(text, value.max_bytes) || (text.starts_with("file://") && text.size() <= value.max_bytes))
            return {};
        return fail(subject + " must be an absolute path or a file:// URI of at most " + most + " bytes");
    // Other shapes are not judged as text here and pass.
    default: return {};
    }
}

// Judges one member's value against its row; one overload per C++ type of
// the members.
class MemberCheck {
public:
    // The request and the row's value are held by reference, so a check must not outlive them. The
    // request is needed because the label rule depends on whether there is a reply.
    MemberCheck(const ShowRequest& request, std::string subject, const Value& value)
        : request_(request), subject_(std::move(subject)), value_(value)
    {
    }

    Result<> operator()(const std::string& text) const { return check_text(subject_, value_, text); }
    Result<> operator()(const std::optional<std::string>& text) const
    {
        return text ? check_text(subject_, value_, *text) : Result<>{};
    }
    Result<> operator()(bool) const { return {}; }
    Result<> operator()(const std::optional<std::int64_t>& number) const
    {
        using std::to_string;
        // also is one extra value allowed outside the range. With also -1, min 1 and max 10, both
        // -1 and 5 pass, while 0 is refused with "must be -1 or between 1 and 10". An absent
        // number passes.
        if (!number || number == value_.also || (*number >= value_.min && *number <= value_.max)) return {};
        const std::string range = "between " + to_string(value_.min) + " and " + to_string(value_.max);
        return fail(subject_ + " must be " + (value_.also ? to_string(*value_.also) + " or " + range : range));
    }
    template <class Enum>
        requires std::is_enum_v<Enum>
    Result<> operator()(Enum name) const
    {
        // This catches the value past the last name that parsing stores for an unknown name: with
        // three names, 0 to 2 pass and 3 is refused.
        if (static_cast<std::size_t>(name) < value_.names.size()) return {};
        std::string message = subject_ + " must be one of ";
        for (const auto known : value_.names) {
            if (known != value_.names.front()) message += ", ";
            message += known;
        }
        return fail(message);
    }
    template <class Enum>
        requires std::is_enum_v<Enum>
    Result<> operator()(const std::optional<Enum>& name) const
    {
        return name ? (*this)(*name) : Result<>{};
    }
    // The one list is the button labels. A reply button is an answer of
    // its own, so the actions may then be none.
    Result<> operator()(const std::vector<std::string>& labels) const
    {
        using std::to_string;
        // The message uses the lowered minimum as well, so a request with a reply is told "between
        // 0 and" the maximum.
        const std::size_t min_items = request_.reply ? 0 : value_.min_items;
        if (labels.size() < min_items || labels.size() > value_.max_items)
            return fail("notification must contain between " + to_string(min_items) + " and " +
                        to_string(value_.max_items) + " actions");
        for (const auto& label : labels)
            if (label.size() < value_.min_bytes || label.size() > value_.max_bytes)
                return fail("notification action text must contain between " + to_string(value_.min_bytes) + " and " +
                            to_string(value_.max_bytes) + " bytes");
        return {};
    }
    Result<> operator()(const std::optional<ReplyRequest>& reply) const
    {
        if (!reply) return {};
        for (const auto& row : reply_members) {
            // Each reply member gets a check of its own, with its own limits and a subject such as
            // "notification reply label". The first refusal ends the walk.
            const MemberCheck check(request_, "notification reply " + std::string(row.name), row.value);
            if (auto checked = with_field(row, *reply, check); !checked) return checked;
        }
        return {};
    }

private:
    const ShowRequest& request_;
    std::string subject_;
    const Value& value_;
};

// Adds the texts of one member that Notify carries; one overload per C++
// type of the text members.
struct TextsOf {
    // Views are collected, not copies, so the request must stay alive and unchanged while they are
    // used.
    std::vector<std::string_view>& texts;

    void operator()(const std::string& text) const { texts.emplace_back(text); }
    void operator()(const std::optional<std::string>& text) const
    {
        if (text) texts.emplace_back(*text);
    }
    void operator()(const std::vector<std::string>& labels) const
    {
        texts.insert(texts.end(), labels.begin(), labels.end());
    }
    void operator()(const std::optional<ReplyRequest>& reply) const
    {
        if (!reply) return;
        // The same object visits the reply's members, so their texts join the same list. The
        // reply's own row must be nul_checked for the walk to get here at all.
        for (const auto& row : reply_members)
            if (row.nul_checked) with_field(row, *reply, *this);
    }
    // Names, numbers and flags hold no text of their own (row_fits).
    template <class Other>
    void operator()(const Other&) const
    {
    }
};

}  // namespace

Result<> validate_request(const ShowRequest& request)
{
    return validate_request(request, nul_refusal_context);
}

Result<> validate_request(const ShowRequest& request, std::string_view nul_context)
{
    // Members are judged in table order and the first refusal is returned, so a request with
    // several faults reports one of them.
    for (const auto& row : request_members) {
        const MemberCheck check(request, "notification " + std::string(row.name), row.value);
        if (auto checked = with_field(row, request, check); !checked) return checked;
    }
    // Runs after the limits, so a text that is both too long and holds a NUL is refused for its
    // length. The caller's context is put on the NUL refusal alone.
    if (auto carried = refuse_nul(texts_sent(request)); !carried)
        return fail(std::string(nul_context), carried);
    return {};
}

std::vector<std::string_view> texts_sent(const ShowRequest& request)
{
    std::vector<std::string_view> texts;
    // The flag of each row decides what is collected, so a new text member that Notify carries
    // must have nul_checked set or its NUL bytes go unnoticed.
    for (const auto& row : request_members)
        if (row.nul_checked) with_field(row, request, TextsOf{texts});
    return texts;
}

Result<> refuse_nul(const std::vector<std::string_view>& texts)
{
    // D-Bus strings cannot contain a NUL. The views carry their length, so one in the middle of a
    // text is found too.
    if (std::ranges::any_of(texts, [](std::string_view text) { return text.contains('\0'); }))
        return fail(std::string(nul_refusal));
    return {};
}

std::vector<std::string> notification_actions(const std::vector<std::string>& labels,
                                              const std::optional<ReplyRequest>& reply)
{
    std::vector<std::string> actions;
    // Room for the default pair, a reply pair and one pair per label: two labels with a reply fill
    // all 8 places.
    actions.reserve(4 + 2 * labels.size());
    // The list is flat, each key followed by its label. Labels "Yes" and "No" give default, View,
    // action-0, Yes, action-1, No.
    actions.emplace_back("default");
    actions.emplace_back("View");
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The number is the label's place from 0; event_for_action_key reads it back as the index,
        // so the prefix must be the same in both.
        actions.push_back("action-" + std::to_string(i));
        actions.push_back(labels[i]);
    }
    if (reply) {
        actions.emplace_back(reply_action_key);
        actions.push_back(reply->label);
    }
    return actions;
}

namespace {

// One optional plus sign and decimal digits that fit in 64 bits; leading
// zeros are allowed.
std::optional<std::uint64_t> parse_action_index(std::string_view text)
{
    // One plus sign at most is dropped, so "+7" gives 7, while "+" alone and "++7" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. From
        // 1844674407370955161 the digit 5 is accepted and reaches UINT64_MAX; the digit 6 lowers
        // the quotient to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<BridgeEvent> event_for_action_key(std::string_view key, std::size_t action_count, bool reply)
{
    constexpr std::string_view action_prefix = "action-";
    if (key == "default") return event::Click{};
    // The key counts as a reply only when the caller says that there is one. Text and activation
    // token stay unset in the events made here.
    if (reply && key == reply_action_key) return event::Reply{};
    // The size test also refuses a bare "action-", so the parser is given at least one character.
    if (key.size() <= action_prefix.size() || !key.starts_with(action_prefix)) return std::nullopt;
    const auto index = parse_action_index(key.substr(action_prefix.size()));
    // With two actions, "action-1" gives index 1 and "action-2" gives nothing, so an index handed
    // out fits the label list whose size the caller passed.
    if (!index || *index >= action_count) return std::nullopt;
    return event::Action{*index};
}

}  // namespace bridge
