// The bridge's line protocol: text lines in on standard input (the request,
// then commands), one compact JSON event per line out on standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace bridge {

struct EndOfInput {
    bool operator==(const EndOfInput&) const = default;
};

// A successful read: one line, its terminator removed, or the end of input.
using InputItem = std::variant<std::string, EndOfInput>;

// The one reader over standard input for a whole run; it owns its buffer,
// not the descriptor. Bytes read past a line stay buffered for the next call.
//
// A line ends at LF, removed with at most one CR before it; bytes after the
// last LF at end of input are one last line. A line that is not UTF-8 is a
// read failure, and its bytes are dropped.
//
// Lines have no length limit: a long line is held in pieces of piece_size
// and joined once its end arrives, each piece freed once copied, so it costs
// its own length and about one piece. (Tests and the fuzzer choose tiny
// pieces to reach every joint.)
class LineReader {
public:
    static constexpr std::size_t read_size = 8192;
    static constexpr std::size_t default_piece_size = std::size_t{1} << 20;

    explicit LineReader(int fd, std::size_t piece_size = default_piece_size)
        : fd_(fd), piece_size_(piece_size < 1 ? 1 : piece_size)
    {
    }

    // Waits until a line, the end of input or a failure is ready.
    Result<InputItem> read_line();

    // Never waits: returns what is ready, reading only what the descriptor
    // already holds, or nullopt when no complete line has arrived yet. A
    // descriptor that reports it would block is simply not ready.
    std::optional<Result<InputItem>> poll_line();
    // poll_line for a caller that gives a line which is not UTF-8 a meaning
    // of its own: such a line is delivered as it came.
    std::optional<Result<InputItem>> poll_unchecked_line();

    // The descriptor to watch for readability, while more input can come.
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool at_end() const { return eof_; }

private:
    enum class Fill { data, would_block };

    std::optional<Result<InputItem>> take_buffered();
    Result<InputItem> take_line(std::size_t end, std::size_t next, bool strip_cr);
    void set_aside_pending();
    Result<Fill> fill();

    int fd_;
    std::size_t piece_size_;
    std::vector<std::string> pieces_;  // the unfinished line's earlier bytes
    std::string buffer_;
    std::size_t start_ = 0;    // first byte of buffer_ not yet delivered
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
    bool eof_ = false;
};

bool is_valid_utf8(std::string_view bytes);

// What reading a line that is not UTF-8 fails with.
Error invalid_utf8();

enum class CommandClass { close, blank, unrecognised };

// "close" exactly is a close command; a line of nothing but Unicode
// White_Space is blank; anything else is not a command the bridge knows.
CommandClass classify_command(std::string_view line);

namespace event {
struct Shown {
    std::uint32_t notification_id;
    bool buttons = true;  // false: shown plainly, on a server that cannot draw them
    // Shown through the desktop portal, which gives no server id: the id
    // is then 0, which no server gives.
    bool via_portal = false;
};
// The press's activation token, when the request asked for it and the
// server sent one, goes last on the line.
struct Click {
    std::optional<std::string> activation_token{};
};
struct Action {
    std::uint64_t index;
    std::optional<std::string> activation_token{};
};
// The reply button: with the text the user typed into the server's reply
// field, or without text when the server drew a plain button.
struct Reply {
    std::optional<std::string> text{};
    std::optional<std::string> activation_token{};
};
struct Closed {};
struct Unavailable {
    std::string_view reason;
};
// An update command was carried out, and the server's id for the
// notification now (the same one, or a new one that replaces it).
struct Updated {
    std::uint32_t notification_id;
};
// An update command was not carried out, and why: the failure's chain.
struct Refused {
    std::string message;
};
}  // namespace event

using BridgeEvent = std::variant<event::Shown, event::Click, event::Action, event::Reply, event::Closed,
                                 event::Unavailable, event::Updated, event::Refused>;

// Reasons that the desktop cannot offer actionable notifications.
namespace reason {
inline constexpr std::string_view session_bus_unavailable = "session-bus-unavailable";
inline constexpr std::string_view service_unavailable = "notification-service-unavailable";
inline constexpr std::string_view capabilities_unavailable = "notification-capabilities-unavailable";
inline constexpr std::string_view actions_unsupported = "notification-actions-unsupported";
}  // namespace reason

// Appends `text` as a JSON string: quoted, with the quote, the backslash and
// the control characters escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view text);

// The event's line, with its terminating LF.
std::string event_line(const BridgeEvent& event);

// Writes one event line to standard output in a single write and returns
// once the whole line has been handed to the system.
Result<> emit(const BridgeEvent& event);

// emit, onto any descriptor.
Result<> write_event(int fd, const BridgeEvent& event);

}  // namespace bridge
