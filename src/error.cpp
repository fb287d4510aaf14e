#include "error.h"

#include <cstring>

namespace bridge {

Error Error::from_errno(int errnum)
{
    // The bridge runs on one thread, so strerror's shared buffer is safe here.
    return Error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
}

Error Error::context(std::string outer) &&
{
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
}

std::string control_escape(unsigned code)
{
    switch (code) {
    case '\0': return "\\0";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    default: break;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\\u{";
    int shift = 28;
    while (shift > 0 && (code >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
    out += '}';
    return out;
}

namespace {

// NEXT LINE (U+0085), LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR
// (U+2029) end a line for many line readers. When one starts at `at`, its
// code is returned and `at` moved to its last byte; otherwise 0.
unsigned line_break_at(std::string_view text, std::size_t& at)
{
    if (text.substr(at, 2) == "\xc2\x85") {
        at += 1;
        return 0x85;
    }
    if (text.substr(at, 2) == "\xe2\x80" && at + 2 < text.size()) {
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) {
            at += 2;
            return 0x2028u + (last - 0xA8u);
        }
    }
    return 0;
}

}  // namespace

std::string Error::to_string() const
{
    std::string joined;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (i > 0) joined += ": ";
        const std::string_view text = messages_[i];
        for (std::size_t at = 0; at < text.size(); ++at) {
            const auto byte = static_cast<unsigned char>(text[at]);
            if (byte < 0x20 || byte == 0x7F)
                joined += control_escape(byte);
            else if (const unsigned breaking = line_break_at(text, at))
                joined += control_escape(breaking);
            else
                joined += text[at];
        }
    }
    return joined;
}

}  // namespace bridge
