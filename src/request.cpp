#include "request.h"

#include <algorithm>
#include <array>
#include <optional>

#include "json_reader.h"

namespace bridge {
namespace {

constexpr std::string_view expected_struct = "struct ShowRequest";
constexpr std::string_view expected_string = "a string";
constexpr std::string_view expected_sequence = "a sequence";

constexpr std::string_view expected_update_command = "struct UpdateCommand";
constexpr std::string_view expected_update = "struct NotificationUpdate";
constexpr std::string_view expected_integer = "an integer";

// The object form's members, in the order the unknown-field fault lists
// them, and which of them an update may change: this table is the one place
// both lists come from. The application's name and desktop entry name the
// sender, which stays who it was; the token, the reply button and the
// choice for a server without buttons were settled when it was shown.
enum Member {
    title, body, actions, app_name, app_icon, desktop_entry, urgency, activation_token, reply,
    progress, image, sound, sound_file, silent, category, transient, resident, timeout_ms, without_actions,
    member_count
};
struct MemberEntry {
    std::string_view name;
    bool in_update;
};
constexpr std::array<MemberEntry, member_count> member_table = {{
    {"title", true}, {"body", true}, {"actions", true}, {"app_name", false}, {"app_icon", true},
    {"desktop_entry", false}, {"urgency", true}, {"activation_token", false}, {"reply", false},
    {"progress", true}, {"image", true}, {"sound", true}, {"sound_file", true}, {"silent", true},
    {"category", true}, {"transient", true}, {"resident", true}, {"timeout_ms", true},
    {"without_actions", false},
}};

constexpr auto member_names = [] {
    std::array<std::string_view, member_count> names{};
    for (std::size_t m = 0; m < member_count; ++m) names[m] = member_table[m].name;
    return names;
}();

constexpr std::size_t update_member_count =
    static_cast<std::size_t>(std::ranges::count_if(member_table, &MemberEntry::in_update));
// An update's members in the same order, each with its place in Member.
constexpr auto update_members = [] {
    std::array<Member, update_member_count> members{};
    std::size_t at = 0;
    for (std::size_t m = 0; m < member_count; ++m)
        if (member_table[m].in_update) members[at++] = static_cast<Member>(m);
    return members;
}();
constexpr auto update_member_names = [] {
    std::array<std::string_view, update_member_count> names{};
    for (std::size_t at = 0; at < update_member_count; ++at) names[at] = member_table[update_members[at]].name;
    return names;
}();

// The members of "reply", in the same way.
enum ReplyMember { reply_label, reply_placeholder, reply_submit, reply_member_count };
constexpr std::array<std::string_view, reply_member_count> reply_member_names = {"label", "placeholder", "submit"};

template <std::size_t N>
std::string expected_members(const std::array<std::string_view, N>& names)
{
    // One name alone is expected as itself, not as one of a list.
    std::string out = N == 1 ? "expected " : "expected one of ";
    for (const auto name : names) {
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
    seen[member] = true;
    return member;
}

constexpr std::string_view expected_reply = "struct ReplyRequest";

constexpr std::array<std::string_view, 3> urgency_names = {"low", "normal", "critical"};
constexpr std::size_t longest_urgency_name = 8;
constexpr std::array<std::string_view, 2> without_actions_names = {"unavailable", "show"};
constexpr std::size_t longest_without_actions_name = 11;

// Walks the request's fixed shape, or an update's, over a JsonReader.
// Every read_* returns false once the reader holds a fault; the first
// fault stands.
class RequestParser {
public:
    RequestParser(std::string_view line, Keep keep) : json_(line), bounded_(keep == Keep::enough_to_validate) {}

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
        const auto read_changes = [&](std::size_t) {
            const auto open = json_.skip_whitespace();
            if (!open) return json_.fault_at_next("EOF while parsing a value");
            if (*open != '{') return json_.invalid_type(expected_update);
            json_.take();
            JsonReader::Container inner{Kind::object};
            return json_.leave(inner, read_update_members(update, inner));
        };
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
            const Member member = update_members[at];
            update.given |= std::uint32_t{1} << member;
            if (member > actions && json_.skip_whitespace() == 'n' && json_.take_null()) return true;
            return read_member(update.values, member);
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
        if (!read_object_members(object, member_names, seen,
                                 [&](std::size_t member) { return read_member(request, static_cast<Member>(member)); }))
            return false;
        if (!seen[title]) return json_.fault_unplaced("missing field `title`");
        if (!seen[body]) return json_.fault_unplaced("missing field `body`");
        return true;
    }

    bool read_member(ShowRequest& request, Member member)
    {
        switch (member) {
        case title: return read_string_value(request.title, max_title_bytes);
        case body: return read_string_value(request.body, max_body_bytes);
        case actions: return read_labels(request.actions);
        case app_name: return read_string_value(request.app_name.emplace(), max_app_name_bytes);
        case app_icon: return read_string_value(request.app_icon.emplace(), max_app_icon_bytes);
        case desktop_entry: return read_string_value(request.desktop_entry.emplace(), max_desktop_entry_bytes);
        case urgency: {
            std::string name;
            if (!read_string_value(name, longest_urgency_name)) return false;
            request.urgency = urgency_named(name).value_or(static_cast<Urgency>(urgency_names.size()));
            return true;
        }
        case activation_token: return json_.read_bool(request.activation_token);
        case reply: return read_reply(request.reply.emplace());
        case progress: return read_integer_value(request.progress.emplace());
        case image: return read_string_value(request.image.emplace(), max_image_bytes);
        case sound: return read_string_value(request.sound.emplace(), max_sound_bytes);
        case sound_file: return read_string_value(request.sound_file.emplace(), max_sound_bytes);
        case silent: return json_.read_bool(request.silent);
        case category: return read_string_value(request.category.emplace(), max_category_bytes);
        case transient: return json_.read_bool(request.transient);
        case resident: return json_.read_bool(request.resident);
        case timeout_ms: return read_integer_value(request.timeout_ms.emplace());
        case without_actions: {
            std::string name;
            if (!read_string_value(name, longest_without_actions_name)) return false;
            const auto found = std::ranges::find(without_actions_names, name);
            request.without_actions = static_cast<WithoutActions>(found - without_actions_names.begin());
            return true;
        }
        case member_count: break;
        }
        return false;
    }

    bool read_reply(ReplyRequest& reply)
    {
        const auto c = json_.skip_whitespace();
        if (!c) return json_.fault_at_next("EOF while parsing a value");
        if (*c != '{') return json_.invalid_type(expected_reply);
        json_.take();
        JsonReader::Container object{Kind::object};
        return json_.leave(object, read_reply_members(reply, object));
    }

    bool read_reply_members(ReplyRequest& reply, JsonReader::Container& object)
    {
        std::array<bool, reply_member_count> seen{};
        const auto read_text = [&](std::size_t member) {
            std::string& text = member == reply_label         ? reply.label
                                : member == reply_placeholder ? reply.placeholder.emplace()
                                                              : reply.submit.emplace();
            return read_string_value(text, max_reply_text_bytes);
        };
        if (!read_object_members(object, reply_member_names, seen, read_text)) return false;
        if (!seen[reply_label]) return json_.fault_unplaced("missing field `label`");
        return true;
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
        if (!read_string_value(request.title, max_title_bytes)) return false;
        next = element();
        if (next == Step::fault) return false;
        if (next == Step::end) return too_short(1);
        if (!read_string_value(request.body, max_body_bytes)) return false;
        next = element();
        if (next == Step::fault) return false;
        return next == Step::end || read_labels(request.actions);
    }

    // Bounded, a string keeps at most one byte past its limit.
    bool read_string_value(std::string& out, std::size_t limit)
    {
        const auto c = json_.skip_whitespace();
        if (!c) return json_.fault_at_next("EOF while parsing a value");
        if (*c != '"') return json_.invalid_type(expected_string);
        json_.take();
        return json_.read_string(out, bounded_ ? limit + 1 : std::string::npos);
    }

    bool read_integer_value(std::int64_t& out)
    {
        if (!json_.skip_whitespace()) return json_.fault_at_next("EOF while parsing a value");
        return json_.read_integer(out, expected_integer);
    }

    // Bounded, the list keeps at most one label past its limit, and each
    // label at most one byte past its own.
    bool read_labels(std::vector<std::string>& labels)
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
            if (next == Step::fault) ok = false;
            if (next != Step::element) break;
            const bool keep = !bounded_ || labels.size() <= max_actions;
            if (keep) labels.emplace_back();
            if (!read_string_value(keep ? labels.back() : dropped, keep ? max_action_bytes : 0)) {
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
    if (!line.starts_with('{')) return false;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' || line.front() == '\n'))
        line.remove_prefix(1);
    return line.starts_with("\"update\"");
}

Result<RequestUpdate> parse_update(std::string_view line)
{
    return RequestParser(line, Keep::enough_to_validate).parse_update();
}

ShowRequest updated_request(ShowRequest request, const RequestUpdate& update)
{
    const auto given = [&](Member m) { return (update.given >> m & 1u) != 0; };
    const ShowRequest& v = update.values;
    if (given(title)) request.title = v.title;
    if (given(body)) request.body = v.body;
    if (given(actions)) request.actions = v.actions;
    if (given(app_icon)) request.app_icon = v.app_icon;
    if (given(urgency)) request.urgency = v.urgency;
    if (given(progress)) request.progress = v.progress;
    if (given(image)) request.image = v.image;
    if (given(sound)) request.sound = v.sound;
    if (given(sound_file)) request.sound_file = v.sound_file;
    if (given(silent)) request.silent = v.silent;
    if (given(category)) request.category = v.category;
    if (given(transient)) request.transient = v.transient;
    if (given(resident)) request.resident = v.resident;
    if (given(timeout_ms)) request.timeout_ms = v.timeout_ms;
    return request;
}


std::optional<Urgency> urgency_named(std::string_view name)
{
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
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    };
    return !name.empty() && name.size() <= limit && std::ranges::all_of(name, allowed);
}

bool is_absolute_path(std::string_view path, std::size_t limit)
{
    return path.starts_with('/') && path.size() <= limit;
}

}  // namespace

Result<> validate_request(const ShowRequest& request)
{
    return validate_request(request, nul_refusal_context);
}

Result<> validate_request(const ShowRequest& request, std::string_view nul_context)
{
    using std::to_string;
    if (request.title.empty() || request.title.size() > max_title_bytes)
        return fail("notification title must contain between 1 and " + to_string(max_title_bytes) + " bytes");
    if (request.body.size() > max_body_bytes)
        return fail("notification body exceeds " + to_string(max_body_bytes) + " bytes");
    // A reply button is an answer of its own, so the actions may then be none.
    const std::size_t min_actions = request.reply ? 0 : 1;
    if (request.actions.size() < min_actions || request.actions.size() > max_actions)
        return fail("notification must contain between " + to_string(min_actions) + " and " + to_string(max_actions) +
                    " actions");
    for (const auto& label : request.actions)
        if (label.empty() || label.size() > max_action_bytes)
            return fail("notification action text must contain between 1 and " + to_string(max_action_bytes) +
                        " bytes");
    const auto within = [](const std::optional<std::string>& text, std::size_t limit) {
        return !text || (!text->empty() && text->size() <= limit);
    };
    if (!within(request.app_name, max_app_name_bytes))
        return fail("notification app_name must contain between 1 and " + to_string(max_app_name_bytes) + " bytes");
    if (!within(request.app_icon, max_app_icon_bytes))
        return fail("notification app_icon must contain between 1 and " + to_string(max_app_icon_bytes) + " bytes");
    if (request.desktop_entry && !is_plain_name(*request.desktop_entry, max_desktop_entry_bytes))
        return fail("notification desktop_entry must contain between 1 and " + to_string(max_desktop_entry_bytes) +
                    " bytes of letters, digits, '-', '_' and '.'");
    if (request.urgency && *request.urgency > Urgency::critical)
        return fail("notification urgency must be one of low, normal, critical");
    if (request.reply) {
        const auto reply_text = [&](std::string_view name) {
            return fail("notification reply " + std::string(name) + " must contain between 1 and " +
                        to_string(max_reply_text_bytes) + " bytes");
        };
        const auto& label = request.reply->label;
        if (label.empty() || label.size() > max_reply_text_bytes) return reply_text("label");
        if (!within(request.reply->placeholder, max_reply_text_bytes)) return reply_text("placeholder");
        if (!within(request.reply->submit, max_reply_text_bytes)) return reply_text("submit");
    }
    if (request.progress && (*request.progress < 0 || *request.progress > max_progress))
        return fail("notification progress must be between 0 and " + to_string(max_progress));
    if (request.image && !is_absolute_path(*request.image, max_image_bytes) &&
        !(request.image->starts_with("file://") && request.image->size() <= max_image_bytes))
        return fail("notification image must be an absolute path or a file:// URI of at most " +
                    to_string(max_image_bytes) + " bytes");
    if (!within(request.sound, max_sound_bytes))
        return fail("notification sound must contain between 1 and " + to_string(max_sound_bytes) + " bytes");
    if (request.sound_file && !is_absolute_path(*request.sound_file, max_sound_bytes))
        return fail("notification sound_file must be an absolute path of at most " + to_string(max_sound_bytes) +
                    " bytes");
    if (request.category && !is_plain_name(*request.category, max_category_bytes))
        return fail("notification category must contain between 1 and " + to_string(max_category_bytes) +
                    " bytes of letters, digits, '-', '_' and '.'");
    if (request.timeout_ms && *request.timeout_ms != -1 && (*request.timeout_ms < 1 || *request.timeout_ms > max_timeout_ms))
        return fail("notification timeout_ms must be -1 or between 1 and " + to_string(max_timeout_ms));
    if (request.without_actions > WithoutActions::show)
        return fail("notification without_actions must be one of unavailable, show");
    if (auto carried = refuse_nul(texts_sent(request)); !carried)
        return fail(std::string(nul_context), carried);
    return {};
}

std::vector<std::string_view> texts_sent(const ShowRequest& request)
{
    std::vector<std::string_view> texts = {request.title, request.body};
    texts.insert(texts.end(), request.actions.begin(), request.actions.end());
    for (const auto* member : {&request.app_name, &request.app_icon, &request.desktop_entry})
        if (*member) texts.emplace_back(**member);
    if (request.reply) {
        texts.emplace_back(request.reply->label);
        for (const auto* member : {&request.reply->placeholder, &request.reply->submit})
            if (*member) texts.emplace_back(**member);
    }
    for (const auto* member : {&request.image, &request.sound, &request.sound_file, &request.category})
        if (*member) texts.emplace_back(**member);
    return texts;
}

Result<> refuse_nul(const std::vector<std::string_view>& texts)
{
    if (std::ranges::any_of(texts, [](std::string_view text) { return text.contains('\0'); }))
        return fail(std::string(nul_refusal));
    return {};
}

std::vector<std::string> notification_actions(const std::vector<std::string>& labels,
                                              const std::optional<ReplyRequest>& reply)
{
    std::vector<std::string> actions;
    actions.reserve(4 + 2 * labels.size());
    actions.emplace_back("default");
    actions.emplace_back("View");
    for (std::size_t i = 0; i < labels.size(); ++i) {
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
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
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
    if (reply && key == reply_action_key) return event::Reply{};
    if (key.size() <= action_prefix.size() || !key.starts_with(action_prefix)) return std::nullopt;
    const auto index = parse_action_index(key.substr(action_prefix.size()));
    if (!index || *index >= action_count) return std::nullopt;
    return event::Action{*index};
}

}  // namespace bridge
