// Writes a Json tree as indented text; the schema printer drives it.
#include "json_tree.h"

#include <type_traits>

namespace bridge::tools {
namespace {

void append_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

}  // namespace

Json& Json::add(std::string name, Json value)
{
    std::get<Object>(value_).emplace_back(std::move(name), std::move(value));
    return *this;
}

Json& Json::push(Json item)
{
    std::get<Array>(value_).push_back(std::move(item));
    return *this;
}

std::string Json::text() const
{
    std::string out;
    write(out, 0);
    out += '\n';
    return out;
}

void Json::write(std::string& out, std::size_t depth) const
{
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(value);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_string(out, value);
            } else {
                constexpr bool is_object = std::is_same_v<T, Object>;
                if (value.empty()) {
                    out += is_object ? "{}" : "[]";
                    return;
                }
                out += is_object ? "{\n" : "[\n";
                for (std::size_t i = 0; i < value.size(); ++i) {
                    indent(out, depth + 1);
                    if constexpr (is_object) {
                        append_string(out, value[i].first);
                        out += ": ";
                        value[i].second.write(out, depth + 1);
                    } else {
                        value[i].write(out, depth + 1);
                    }
                    out += i + 1 < value.size() ? ",\n" : "\n";
                }
                indent(out, depth);
                out += is_object ? '}' : ']';
            }
        },
        value_);
}

}  // namespace bridge::tools
