// A cursor over one line of JSON text with the building blocks of a
// schema-driven parser: whitespace, strings, scalars, the steps through
// objects and lists, and faults that carry the position where they were
// found. It never recurses, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Skips JSON whitespace and returns the next byte, not taking it.
    std::optional<char> skip_whitespace();
    void take() { ++index_; }

    // Reads a string whose opening quote was taken, unescaping it into out.
    // Only the first `keep` bytes are kept; the rest is still read and checked.
    bool read_string(std::string& out, std::size_t keep = std::string::npos);

    // Reads the value at the cursor as `true` or `false`; any other value is
    // "invalid type: <found>, expected a boolean".
    bool read_bool(bool& out);
    // Reads an integer: a number with no fraction and no exponent. A value
    // beyond 64 bits stays at the nearest bound, which every limit refuses;
    // any other value is invalid_type(expected).
    bool read_integer(std::int64_t& out, std::string_view expected);
    // Takes a null at the cursor, if one is there.
    bool take_null();

    // Records "invalid type: <found>, expected <expected>" for the value at
    // the cursor. A scalar is read past first, so it must be well-formed;
    // an array or object is not entered. Always returns false.
    bool invalid_type(std::string_view expected);

    // Faults. Each returns false so a caller can `return reader.fault(...)`.
    // at_next: at the byte after the cursor (the byte that is wrong), or the
    // end of the text. here: at the cursor. unplaced: about a member or
    // element rather than a byte; placed later by place_fault().
    bool fault_at_next(std::string_view message);
    bool fault_here(std::string_view message);
    bool fault_unplaced(std::string message);

    // Gives an unplaced fault the current position (bytes read so far).
    void place_fault();

    [[nodiscard]] bool failed() const { return message_.has_value(); }

    // Containers. A caller takes the opening bracket itself (after
    // skip_whitespace showed it), then asks next_in for each member or
    // element and ends with leave, whether or not the contents were read.
    enum class Kind { object, list };
    struct Container {
        Kind kind;
        bool seen_any = false;  // a comma may come
    };
    enum class Step { element, end, fault };

    // Takes the separator before the next member or element, if any, and
    // says whether one follows or the container ends here.
    Step next_in(Container& container);

    // In an object: the key of the member that next_in announced.
    bool read_key(std::string& key);
    // In an object: the colon after a key.
    bool read_colon();

    // Takes the closing bracket. A fault in the contents outranks one found
    // while closing; an unplaced fault gets the position reached.
    bool leave(const Container& container, bool contents_ok);

    // "<message> at line L column C".
    [[nodiscard]] std::string fault_text() const;

private:
    // A fault met while a container is closed after an earlier fault must
    // not replace that earlier one; these bracket such a step.
    struct SavedFault {
        std::optional<std::string> message;
        std::size_t column = 0;
        std::size_t line = 0;
    };
    SavedFault take_fault();
    void restore_fault(SavedFault saved);

    std::optional<char> peek() const;
    bool fault_at(std::size_t index, std::string_view message);
    bool read_escape(std::string& out);
    bool read_hex4(unsigned& value);
    bool read_literal(std::string_view rest);
    bool describe_number(bool positive, std::string& found);

    std::string_view text_;
    std::size_t index_ = 0;
    std::optional<std::string> message_;
    std::size_t line_ = 0;  // 0 while the fault is unplaced
    std::size_t column_ = 0;
};

}  // namespace bridge
