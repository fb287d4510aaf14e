// Writes a Json tree as indented text; the schema printer drives it.
#include "json_tree.h"

#include <type_traits>

#include "protocol.h"

namespace bridge::tools {
namespace {

// Renders a Json tree as text and grows it in place. text starts write at depth 0, and write calls
// itself one level deeper for each nested value, with all levels appending to the same string.
// Each level indents by two spaces, so depth 3 gives six.
void indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

}  // namespace

// std::get throws std::bad_variant_access unless this value is already an object, so start from
// object(). A repeated name is kept as a second member.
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
                append_json_string(out, value);
            } else {
                constexpr bool is_object = std::is_same_v<T, Object>;
                // An empty container stays on one line. The return leaves only the visitor.
                if (value.empty()) {
                    out += is_object ? "{}" : "[]";
                    return;
                }
                out += is_object ? "{\n" : "[\n";
                for (std::size_t i = 0; i < value.size(); ++i) {
                    indent(out, depth + 1);
                    if constexpr (is_object) {
                        append_json_string(out, value[i].first);
                        out += ": ";
                        value[i].second.write(out, depth + 1);
                    } else {
                        value[i].write(out, depth + 1);
                    }
                    // The last item gets no comma, which JSON forbids there.
                    out += i + 1 < value.size() ? ",\n" : "\n";
                }
                indent(out, depth);
                out += is_object ? '}' : ']';
            }
        },
        value_);
}

}  // namespace bridge::tools
