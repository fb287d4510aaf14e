/*
 * Reads JSON text in place by moving one cursor, index_, over text_. A reader that fails records a
 * message with line and column and returns false; take_null alone returns false without a fault.
 * To walk a container, its opening bracket is taken first, next_in is called before each element,
 * read_key and read_colon come before an object's value, and leave takes the closing bracket that
 * next_in only looks at. A value of the wrong type goes to invalid_type, which reads a scalar to
 * its end so that the message can quote it. The free functions at the top mostly build the text
 * for those messages.
 */
#include "json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <cstdlib>

#include "error.h"

namespace bridge {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends cp in one to four bytes: U+00E9 becomes C3 A9. It checks nothing itself: read_escape
// passes no lone surrogate, and its pair arithmetic cannot go past U+10FFFF.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A string as it is quoted in a fault: in double quotes, with the quote,
// the backslash and control characters escaped.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i];
        } else if (byte < 0x20 || byte == 0x7F) {
            out += control_escape(byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // In this range the second byte equals the code point (U+0085 is C2 85), so it alone
            // is passed on, and ++i keeps it from being copied again.
            out += control_escape(static_cast<unsigned char>(text[++i]));  // U+0080 to U+009F
        } else {
            out += text[i];
        }
    }
    out += '"';
    return out;
}

// The last mantissa digit of a "%.*e" text raised by one: the next decimal
// of that many digits above it.
std::string next_up(std::string text)
{
    // Works back from the exponent, carrying over nines as on paper: "1.29e+05" becomes
    // "1.30e+05". A minus sign stops the walk, so a negative number grows in magnitude.
    const auto e = text.find('e');
    std::size_t i = e;
    while (i-- > 0 && text[i] != '-') {
        if (text[i] == '.') continue;
        if (text[i] != '9') {
            ++text[i];
            return text;
        }
        text[i] = '0';
    }
    // 9.99e+N became 0.00e+N: it is 1.00e+(N+1).
    const std::size_t lead = text[0] == '-' ? 1 : 0;
    // Only a mantissa made up of nines gets here. "-9.9e+09" has become "-0.0e+09"; the leading
    // digit is set to 1 and the exponent raised, which gives "-1.0e+10".
    text[lead] = '1';
    const int exponent = std::atoi(text.c_str() + e + 1) + 1;
    char tail[16];
    // A sign and at least two exponent digits, the same form that printf's %e writes.
    std::snprintf(tail, sizeof tail, "e%+03d", exponent);
    return text.substr(0, e) + tail;
}

// The fewest significant digits, in printf's "%.*e" form, that strtod reads
// back as value, the nearest such decimal where two qualify.
// std::to_chars does the same, but links 130 kB of tables and libm into a
// program that only ever formats a number for an error message.
std::string shortest_scientific(double value)
{
    char buf[64];
    // precision counts the digits after the first, so each round tries one significant digit more.
    // Seventeen significant digits bring back any finite double, so the limit below only makes
    // sure that the loop ends.
    for (int precision = 0;; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, value);
        if (std::strtod(buf, nullptr) == value || precision >= std::numeric_limits<double>::max_digits10)
            return buf;
        // Just above a power of two the doubles are twice as far apart as
        // below it, so the decimal above may read back when the nearest,
        // below, does not.
        const double nearest = std::strtod(buf, nullptr);
        // The next decimal up can help only when the nearest one fell short of value; if that was
        // already too large, going up leads further away.
        if (std::fabs(nearest) < std::fabs(value)) {
            std::string above = next_up(buf);
            if (std::strtod(above.c_str(), nullptr) == value) return above;
        }
    }
}

// The shortest decimal that reads back as value, written out in full with
// no exponent, and ".0" when it has no fraction: 1e3 is "1000.0".
std::string float_text(double value)
{
    // value must be finite: the text of an infinity has no exponent part to split off.
    // describe_number refuses infinities before it calls this.
    const std::string scientific = shortest_scientific(value);
    std::string_view sci(scientific);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // std::from_chars accepts a minus sign but no plus.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // Says where the point falls among the digits. 1.5e-03 has digits "15" and point -2, giving
    // "0.0015"; 1.25e+01 has point 2, giving "12.5"; 1e+03 has point 4 with one digit, so three
    // zeros are added: "1000.0".
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::optional<char> JsonReader::peek() const
{
    if (index_ >= text_.size()) return std::nullopt;
    return text_[index_];
}

// Stops on the first character that is not JSON whitespace and returns it without taking it;
// nothing is returned at the end of the text.
std::optional<char> JsonReader::skip_whitespace()
{
    while (index_ < text_.size()) {
        const char c = text_[index_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++index_;
    }
    return std::nullopt;
}

bool JsonReader::fault_at(std::size_t index, std::string_view message)
{
    const std::string_view before = text_.substr(0, index);
    const auto last_lf = before.rfind('\n');
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    message_ = std::string(message);
    line_ = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    column_ = index - line_start;
    return false;
}

// For a character that was looked at but not taken: the column then counts that character too. At
// the end of the text there is none to count, hence the limit.
bool JsonReader::fault_at_next(std::string_view message)
{
    return fault_at(std::min(text_.size(), index_ + 1), message);
}

bool JsonReader::fault_here(std::string_view message) { return fault_at(index_, message); }

bool JsonReader::fault_unplaced(std::string message)
{
    message_ = std::move(message);
    line_ = 0;
    return false;
}

void JsonReader::place_fault()
{
    if (message_ && line_ == 0) {
        std::string message = std::move(*message_);
        fault_here(message);
    }
}

JsonReader::SavedFault JsonReader::take_fault()
{
    SavedFault saved{std::move(message_), column_, line_};
    // Moving from an optional leaves it engaged, so without the reset place_fault and later
    // readers of message_ would still see a fault.
    message_.reset();
    return saved;
}

void JsonReader::restore_fault(SavedFault saved)
{
    message_ = std::move(saved.message);
    column_ = saved.column;
    line_ = saved.line;
}

std::string JsonReader::fault_text() const
{
    return message_.value_or("") + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

namespace {

char closing(JsonReader::Kind kind) { return kind == JsonReader::Kind::object ? '}' : ']'; }

std::string_view eof_in(JsonReader::Kind kind)
{
    return kind == JsonReader::Kind::object ? "EOF while parsing an object" : "EOF while parsing a list";
}

}  // namespace

// Moves to the next element and leaves the cursor on its first character. At the closing bracket
// it returns end without taking it, since leave expects to find it there. A comma is accepted only
// after an earlier element: in "[,1]" the first call returns element with the cursor on the comma,
// and it is the value reader that finds the fault.
JsonReader::Step JsonReader::next_in(Container& container)
{
    const char close = closing(container.kind);
    auto c = skip_whitespace();
    if (!c) {
        fault_at_next(eof_in(container.kind));
        return Step::fault;
    }
    if (*c == close) return Step::end;
    if (*c == ',' && container.seen_any) {
        take();
        c = skip_whitespace();
    } else if (container.seen_any) {
        fault_at_next(container.kind == Kind::object ? "expected `,` or `}`" : "expected `,` or `]`");
        return Step::fault;
    }
    // Set before the element is read, so the next call demands a comma or the closing bracket.
    container.seen_any = true;
    if (!c) {
        fault_at_next("EOF while parsing a value");
        return Step::fault;
    }
    if (*c == close) {
        fault_at_next("trailing comma");
        return Step::fault;
    }
    return Step::element;
}

bool JsonReader::read_key(std::string& key)
{
    // The end of the text also compares unequal to a quote, so it gets this message as well.
    if (skip_whitespace() != '"') return fault_at_next("key must be a string");
    take();
    return read_string(key);
}

// Whitespace after the colon is left in place. read_integer, take_null and invalid_type do not
// skip it themselves, so it has to be skipped before they are called.
bool JsonReader::read_colon()
{
    const auto colon = skip_whitespace();
    if (colon != ':') return fault_at_next(colon ? "expected `:`" : "EOF while parsing an object");
    take();
    return true;
}

// Ends a container whether or not its contents were read well. Looking for the closing bracket may
// record a fault of its own, so an earlier one is set aside first and put back when contents_ok is
// false: the fault in the contents wins.
bool JsonReader::leave(const Container& container, bool contents_ok)
{
    const char close = closing(container.kind);
    auto earlier = take_fault();
    bool closed = false;
    const auto c = skip_whitespace();
    if (!c) {
        fault_at_next(eof_in(container.kind));
    } else if (*c == close) {
        take();
        closed = true;
    } else if (*c == ',' && close == ']') {
        take();
        // For a list whose reader stopped before its end: "[1,2,]" read for two elements has a
        // trailing comma, while "[1,2,3]" has trailing characters.
        fault_at_next(skip_whitespace() == ']' ? "trailing comma" : "trailing characters");
    } else {
        fault_at_next(*c == ',' ? "trailing comma" : "trailing characters");
    }
    if (!contents_ok) restore_fault(std::move(earlier));
    // Comes after the bracket has been taken, so an unplaced fault about the contents is reported
    // just behind the container.
    place_fault();
    return contents_ok && closed;
}

// Expects the opening quote to have been taken. At most keep bytes are stored, but the string is
// still read and checked up to its closing quote. The cut is made by bytes and may fall inside a
// UTF-8 character. After a failure, out holds whatever was read so far.
bool JsonReader::read_string(std::string& out, std::size_t keep)
{
    out.clear();
    for (;;) {
        std::size_t run = index_;
        while (run < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[run]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++run;
        }
        // keep - out.size() cannot wrap, because out is cut back to keep after every escape. Once
        // out is full, zero bytes are appended and the cursor still moves on.
        out.append(text_.substr(index_, std::min(run - index_, keep - out.size())));
        index_ = run;
        if (index_ == text_.size()) return fault_here("EOF while parsing a string");
        const char c = text_[index_++];
        if (c == '"') return true;
        if (c == '\\') {
            if (!read_escape(out)) return false;
            if (out.size() > keep) out.resize(keep);
            continue;
        }
        return fault_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// Takes all four characters before it judges them, so a bad digit is reported behind the group and
// not at the digit. With fewer than four left, the text counts as ended, whatever those characters
// are.
bool JsonReader::read_hex4(unsigned& value)
{
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return fault_here("EOF while parsing a string");
    }
    value = 0;
    bool valid = true;
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = text_[index_ + k];
        unsigned digit;
        if (is_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            valid = false;
            digit = 0;
        }
        value = value * 16 + digit;
    }
    index_ += 4;
    return valid || fault_here("invalid escape");
}

bool JsonReader::read_escape(std::string& out)
{
    if (index_ == text_.size()) return fault_here("EOF while parsing a string");
    switch (text_[index_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fault_here("invalid escape");
    }
    unsigned first;
    if (!read_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fault_here("lone leading surrogate in hex escape");
    // Outside the surrogate range a single escape is a whole character.
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
        if (index_ == text_.size()) return fault_here("EOF while parsing a string");
        if (text_[index_++] != expected) return fault_here("unexpected end of hex escape");
    }
    unsigned second;
    if (!read_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fault_here("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
}

bool JsonReader::read_bool(bool& out)
{
    const auto c = skip_whitespace();
    if (!c) return fault_at_next("EOF while parsing a value");
    if (*c != 't' && *c != 'f') return invalid_type("a boolean");
    ++index_;
    out = *c == 't';
    // The first letter has been taken and has settled the value; the remaining letters only have
    // to match.
    return read_literal(out ? "rue" : "alse");
}

// Takes each character before comparing it, so the column of a fault includes the one that did not
// match. What follows the word is not looked at.
bool JsonReader::read_literal(std::string_view rest)
{
    for (const char expected : rest) {
        if (index_ == text_.size()) return fault_here("EOF while parsing a value");
        if (text_[index_++] != expected) return fault_here("expected ident");
    }
    return true;
}

// Reads a number whose sign, if any, was taken, and names it as a fault
// does: "integer `5`", "integer `-5`" or "floating point `1.5`".
bool JsonReader::describe_number(bool positive, std::string& found)
{
    // Steps back over the sign taken earlier, so that the quoted number includes it.
    const std::size_t start = positive ? index_ : index_ - 1;
    if (index_ == text_.size()) return fault_here("EOF while parsing a value");
    const char lead = text_[index_++];
    bool is_float = false;
    if (lead == '0') {
        if (peek() && is_digit(*peek())) return fault_at_next("invalid number");
    } else if (is_digit(lead)) {
        std::uint64_t significand = static_cast<std::uint64_t>(lead - '0');
        while (peek() && is_digit(*peek())) {
            const auto digit = static_cast<std::uint64_t>(*peek() - '0');
            if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                is_float = true;  // too large for an integer: read as a float
            // May wrap once is_float is set, which does no harm: the sum is unsigned and only
            // serves the overflow test. 18446744073709551615 still counts as an integer, and one
            // more makes it a float.
            significand = significand * 10 + digit;
            ++index_;
        }
    } else {
        return fault_here("invalid number");
    }
    if (peek() == '.') {
        ++index_;
        if (!peek() || !is_digit(*peek()))
            return fault_at_next(peek() ? "invalid number" : "EOF while parsing a value");
        while (peek() && is_digit(*peek())) ++index_;
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++index_;
        if (peek() == '+' || peek() == '-') ++index_;
        if (index_ == text_.size()) return fault_here("EOF while parsing a value");
        if (!is_digit(text_[index_++])) return fault_here("invalid number");
        while (peek() && is_digit(*peek())) ++index_;
        is_float = true;
    }
    const std::string_view number = text_.substr(start, index_ - start);
    if (!is_float) {
        // -0 has no integer form of its own; it reads as a float.
        std::uint64_t magnitude = 0;
        std::from_chars(number.data() + (positive ? 0 : 1), number.data() + number.size(), magnitude);
        // The magnitude of the smallest 64-bit integer, 9223372036854775808, one more than the
        // largest positive one. A negative number beyond it is described as a float.
        const auto most_negative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (positive || (magnitude != 0 && magnitude <= most_negative)) {
            found = "integer `" + std::string(number) + "`";
            return true;
        }
    }
    // The bridge never sets a locale, so strtod reads the JSON decimal point.
    const std::string copy(number);
    const double value = std::strtod(copy.c_str(), nullptr);
    // strtod gives infinity for a number such as 1e400. One too small for a double is not refused
    // here.
    if (std::isinf(value)) return fault_here("number out of range");
    found = "floating point `" + float_text(value) + "`";
    return true;
}

// Looks ahead with end and moves the cursor only on success, so that invalid_type can read the
// same value again from its first character.
bool JsonReader::read_integer(std::int64_t& out, std::string_view expected)
{
    const std::size_t start = index_;
    const bool negative = peek() == '-';
    std::size_t end = start + (negative ? 1 : 0);
    while (end < text_.size() && is_digit(text_[end])) ++end;
    const std::size_t digits = end - start - (negative ? 1 : 0);
    const bool fraction_follows = end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E');
    // Anything but plain digits (a fraction, a leading zero, no digit at
    // all) is described, or faulted, as invalid_type does for any value.
    if (digits == 0 || fraction_follows || (digits > 1 && text_[end - digits] == '0')) return invalid_type(expected);
    std::uint64_t magnitude = 0;
    // Starts behind the minus sign, which from_chars does not accept for an unsigned type.
    const auto [stop, ec] = std::from_chars(text_.data() + end - digits, text_.data() + end, magnitude);
    // Past 64 bits the JSON number reads as a float, whatever its digits.
    if (ec == std::errc::result_out_of_range) return invalid_type(expected);
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // What fits 64 unsigned bits but not int64_t is brought to the nearest limit:
    // 18446744073709551615 gives 9223372036854775807. The magnitude 9223372036854775808 with a
    // minus sign takes the same path and comes out exact.
    if (negative)
        out = magnitude > largest ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    else
        out = magnitude > largest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
    index_ = end;
    return true;
}

// A false here is no fault: the cursor has not moved, and the caller can go on to read another
// kind of value.
bool JsonReader::take_null()
{
    if (!text_.substr(index_).starts_with("null")) return false;
    index_ += 4;
    return true;
}

// Never returns true. A scalar is read to its end first, so a malformed one is reported for its
// syntax and not for its type, and the position is just behind the value. For a list or an object
// the cursor stays on the opening bracket.
bool JsonReader::invalid_type(std::string_view expected)
{
    std::string found;
    // The end of the text is treated as '\0', which no case matches, so it ends in "expected
    // value".
    switch (peek().value_or('\0')) {
    case 'n':
        ++index_;
        if (!read_literal("ull")) return false;
        found = "null";
        break;
    case 't':
        ++index_;
        if (!read_literal("rue")) return false;
        found = "boolean `true`";
        break;
    case 'f':
        ++index_;
        if (!read_literal("alse")) return false;
        found = "boolean `false`";
        break;
    case '-':
        ++index_;
        if (!describe_number(false, found)) return false;
        break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        if (!describe_number(true, found)) return false;
        break;
    case '"': {
        ++index_;
        std::string text;
        if (!read_string(text)) return false;
        found = "string " + quoted(text);
        break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fault_at_next("expected value");
    }
    fault_unplaced("invalid type: " + found + ", expected " + std::string(expected));
    place_fault();
    return false;
}

}  // namespace bridge
