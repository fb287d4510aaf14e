// Fuzz target for the request line: any bytes, as the parent could send.
//
// Checks, beyond "does not crash": every refusal names its position inside
// the line, and every accepted request survives being written back out as
// JSON and read again unchanged (which catches unescaping faults).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol.h"
#include "request.h"

namespace {

void require(bool condition, const char* what, std::string_view input)
{
    if (condition) return;
    std::fprintf(stderr, "%s for input of %zu bytes\n", what, input.size());
    std::abort();
}

std::string json_string(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string to_json(const bridge::ShowRequest& request)
{
    std::string out = "{\"title\":" + json_string(request.title) + ",\"body\":" + json_string(request.body) +
                      ",\"actions\":[";
    for (std::size_t i = 0; i < request.actions.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(request.actions[i]);
    }
    return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    // The reader hands over only UTF-8 lines without a line feed.
    if (!bridge::is_valid_utf8(line) || line.find('\n') != std::string_view::npos) return 0;

    const auto parsed = bridge::parse_request(line);
    if (!parsed) {
        const std::string message = parsed.error().to_string();
        const auto at = message.rfind(" at line 1 column ");
        require(at != std::string::npos, "refusal without its position", line);
        const auto column = std::strtoull(message.c_str() + at + 18, nullptr, 10);
        require(column <= size, "position beyond the end of the line", line);
        return 0;
    }
    const auto again = bridge::parse_request(to_json(*parsed));
    require(again.has_value() && *again == *parsed, "request changed on a round trip", line);
    (void)bridge::validate_request(*parsed);
    (void)bridge::notification_actions(parsed->actions);
    (void)bridge::classify_command(line);
    return 0;
}
