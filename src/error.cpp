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
    if (code >= 0x10) out += hex[(code >> 4) & 0xF];
    out += hex[code & 0xF];
    out += '}';
    return out;
}

std::string Error::to_string() const
{
    std::string joined;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (i > 0) joined += ": ";
        for (const char c : messages_[i]) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F)
                joined += control_escape(byte);
            else
                joined += c;
        }
    }
    return joined;
}

}  // namespace bridge
