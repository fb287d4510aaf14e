// A JSON value built in the order its members are given, and its text with
// two spaces of indentation: what the schema printer needs, no more.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bridge::tools {

class Json {
public:
    using Array = std::vector<Json>;
    using Member = std::pair<std::string, Json>;
    using Object = std::vector<Member>;

    Json() : value_(nullptr) {}
    Json(bool value) : value_(value) {}
    template <std::integral Number>
        requires(!std::same_as<Number, bool>)
    Json(Number value) : value_(static_cast<std::int64_t>(value))
    {
    }
    Json(const char* text) : value_(std::string(text)) {}
    Json(std::string_view text) : value_(std::string(text)) {}
    Json(std::string text) : value_(std::move(text)) {}
    Json(Array items) : value_(std::move(items)) {}

    static Json object(std::initializer_list<Member> members = {}) { return Json(Object(members)); }
    static Json array(std::initializer_list<Json> items = {}) { return Json(Array(items)); }
    static Json null() { return Json(); }

    // Appends a member to an object, or an item to an array.
    Json& add(std::string name, Json value);
    Json& push(Json item);

    // The text as Python's json.dumps(value, indent=2, ensure_ascii=False)
    // writes it, with a final line feed.
    [[nodiscard]] std::string text() const;

private:
    explicit Json(Object members) : value_(std::move(members)) {}
    void write(std::string& out, std::size_t depth) const;

    std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> value_;
};

}  // namespace bridge::tools
