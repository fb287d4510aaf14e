/*
 * Splits a descriptor's bytes into lines and writes events back as JSON lines. Reading tries
 * take_buffered first and calls fill only when that has nothing to give, so input already in
 * memory is delivered before the descriptor is touched. The reading calls share one buffer, its
 * two offsets, the set-aside pieces and the end flag; they differ when no data is there, where
 * read_line waits and the polling calls return nothing. On the way out, event_line builds the
 * whole line before write_event sends it, waiting out a full pipe.
 */
#include "protocol.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace bridge {
namespace {

constexpr std::string_view invalid_utf8_text = "stream did not contain valid UTF-8";

// Compacting only once the delivered prefix dominates keeps many short lines
// in one large read linear.
void drop_delivered(std::string& buffer, std::size_t& start, std::size_t& scanned)
{
    // The erase moves at most as many bytes as were delivered since the previous one. With 100
    // bytes buffered, start 30 leaves the buffer alone, while start 50 drops 50 bytes and moves
    // the other 50.
    if (start > 0 && start * 2 >= buffer.size()) {
        buffer.erase(0, start);
        // scanned counts from the buffer's front too, so it is shifted while start still holds the
        // old offset.
        scanned -= start;
        start = 0;
    }
}

Result<InputItem> checked(Result<InputItem> item)
{
    // A failure and the end of input pass through unchanged. The line is already joined here, so a
    // character split between two reads or pieces is not mistaken for a fault.
    if (const auto* line = item ? std::get_if<std::string>(&*item) : nullptr; line && !is_valid_utf8(*line))
        return std::unexpected(invalid_utf8());
    return item;
}

bool readable_now(int fd)
{
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    int ready;
    do {
        // The zero timeout makes this a question, not a wait. A hang-up also counts as ready,
        // which lets the read find the end of input.
        ready = ::poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A failed poll says nothing; the read that follows reports the fault.
    return ready != 0;
}

// Returns nothing even when poll fails: the callers retry their read or write, and its outcome
// decides.
void wait_until(int fd, short events)
{
    pollfd pfd{.fd = fd, .events = events, .revents = 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

// Decodes the code point at bytes[i] of text that the reader has checked
// to be UTF-8; a sequence cut short by the end of the text stops there.
char32_t decode_at(std::string_view bytes, std::size_t& i)
{
    // Each call moves i on by at least one byte, so a loop over the text ends. The bytes E2 80 83
    // give 0x2, then 0x80, then 0x2003, a white space.
    const auto lead = static_cast<unsigned char>(bytes[i++]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (int k = 1; k < length && i < bytes.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(bytes[i++]) & 0x3F);
    return cp;
}

bool is_white_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}


template <class Number>
void append_number(std::string& out, Number value)
{
    // A 64-bit value takes at most 20 characters, so the conversion fits and ec needs no look.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    // By length: GCC 12 at -O3 warns of an overlap (-Wrestrict) that the
    // append of a pointer pair cannot have.
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_token(std::string& out, const std::optional<std::string>& token)
{
    // An absent token leaves no member at all, while an empty one is written as "". The leading
    // comma requires that another member is already on the line.
    if (!token) return;
    out += ",\"activation_token\":";
    append_json_string(out, *token);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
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

Error invalid_utf8() { return Error(std::string(invalid_utf8_text)); }

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto continuation = [&](std::size_t at) {
        return at < n && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
    };
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        // Narrowing the second byte is enough to refuse the bad ranges: ED 9F BF is accepted, ED
        // A0 80 is not. Leads C0, C1 and F5 to FF fall through to the final refusal.
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;        // overlong
            if (lead == 0xED) high = 0x9F;       // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;        // overlong
            if (lead == 0xF4) high = 0x8F;       // beyond U+10FFFF
        } else {
            return false;
        }
        if (i + 1 >= n) return false;
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (!continuation(i + k)) return false;
        i += length;
    }
    return true;
}

std::optional<Result<InputItem>> LineReader::take_buffered()
{
    // The search resumes at scanned_, so a long line that arrives in many reads is not searched
    // from its start each time.
    const auto lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) return take_line(lf, lf + 1, true);
    scanned_ = buffer_.size();
    // Leftover bytes form a last line that keeps a final CR, since no LF ended it. Taking it
    // leaves nothing pending, so later calls return EndOfInput.
    if (eof_) {
        if (pieces_.empty() && start_ == buffer_.size()) return InputItem(EndOfInput{});
        return take_line(buffer_.size(), buffer_.size(), false);
    }
    // Reached only when the pending bytes hold no LF, so a piece never contains a line end.
    if (buffer_.size() - start_ >= piece_size_) set_aside_pending();
    return std::nullopt;
}

Result<InputItem> LineReader::take_line(std::size_t end, std::size_t next, bool strip_cr)
{
    std::size_t length = end - start_;
    for (const auto& piece : pieces_) length += piece.size();
    std::string line;
    line.reserve(length);
    for (auto& piece : pieces_) {
        line += piece;
        // Swapping with an empty string releases the piece's memory at once; clearing it could
        // keep the allocation until the whole line is joined.
        std::string().swap(piece);
    }
    pieces_.clear();
    line.append(buffer_, start_, end - start_);
    start_ = scanned_ = next;
    // Must follow the append, because it may erase the bytes that start_ and end refer to.
    drop_delivered(buffer_, start_, scanned_);
    // The CR may end the last piece, so it is looked for in the joined line.
    if (strip_cr && !line.empty() && line.back() == '\r') line.pop_back();
    return InputItem(std::move(line));
}

void LineReader::set_aside_pending()
{
    // When nothing was delivered from the buffer it is moved whole; otherwise the tail is copied.
    // The clear that follows gives a moved-from string a known state.
    pieces_.push_back(start_ == 0 ? std::move(buffer_) : buffer_.substr(start_));
    buffer_.clear();
    // One allocation per piece: a buffer grown by doubling would copy the
    // piece over and over.
    buffer_.reserve(piece_size_ + read_size);
    start_ = scanned_ = 0;
}

Result<LineReader::Fill> LineReader::fill()
{
    char chunk[read_size];
    for (;;) {
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return Fill::data;
        }
        if (got == 0) {
            // The end counts as data so that the callers go round again and take_buffered hands
            // out the last line or EndOfInput.
            eof_ = true;
            return Fill::data;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::would_block;
        return std::unexpected(Error::from_errno(errno));
    }
}

Result<InputItem> LineReader::read_line()
{
    for (;;) {
        if (auto ready = take_buffered()) return checked(std::move(*ready));
        auto filled = fill();
        if (!filled) return std::unexpected(std::move(filled.error()));
        if (*filled == Fill::would_block) wait_until(fd_, POLLIN);
    }
}

std::optional<Result<InputItem>> LineReader::poll_line()
{
    auto item = poll_unchecked_line();
    if (item) return checked(std::move(*item));
    return item;
}

std::optional<Result<InputItem>> LineReader::poll_unchecked_line()
{
    for (;;) {
        if (auto ready = take_buffered()) return ready;
        // Asking first keeps a blocking descriptor from stalling the caller; the would_block test
        // below covers a non-blocking one that turns out to be empty.
        if (!readable_now(fd_)) return std::nullopt;
        auto filled = fill();
        if (!filled) return std::unexpected(std::move(filled.error()));
        if (*filled == Fill::would_block) return std::nullopt;
    }
}

CommandClass classify_command(std::string_view line)
{
    // Nothing is trimmed, so " close" is unrecognised. An empty line is blank, as the loop never
    // runs.
    if (line == "close") return CommandClass::close;
    for (std::size_t i = 0; i < line.size();)
        if (!is_white_space(decode_at(line, i))) return CommandClass::unrecognised;
    return CommandClass::blank;
}

std::string event_line(const BridgeEvent& event)
{
    std::string line = "{\"event\":";
    // An action with index 2 and token "t" gives
    // {"event":"action","index":2,"activation_token":"t"}. The last branch takes whatever the
    // others do not, here Refused, so a new event type needs a branch of its own.
    std::visit(
        [&line](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Shown>) {
                line += "\"shown\",\"notification_id\":";
                append_number(line, e.notification_id);
                if (!e.buttons) line += ",\"buttons\":false";
                if (e.via_portal) line += ",\"via\":\"portal\"";
            } else if constexpr (std::is_same_v<E, event::Click>) {
                line += "\"click\"";
                append_token(line, e.activation_token);
            } else if constexpr (std::is_same_v<E, event::Action>) {
                line += "\"action\",\"index\":";
                append_number(line, e.index);
                append_token(line, e.activation_token);
            } else if constexpr (std::is_same_v<E, event::Reply>) {
                line += "\"reply\"";
                if (e.text) {
                    line += ",\"text\":";
                    append_json_string(line, *e.text);
                }
                append_token(line, e.activation_token);
            } else if constexpr (std::is_same_v<E, event::Closed>) {
                line += "\"closed\"";
            } else if constexpr (std::is_same_v<E, event::Unavailable>) {
                line += "\"unavailable\",\"reason\":";
                append_json_string(line, e.reason);
            } else if constexpr (std::is_same_v<E, event::Updated>) {
                line += "\"updated\",\"notification_id\":";
                append_number(line, e.notification_id);
            } else {
                line += "\"refused\",\"message\":";
                append_json_string(line, e.message);
            }
        },
        event);
    line += "}\n";
    return line;
}

Result<> write_event(int fd, const BridgeEvent& event)
{
    const std::string line = event_line(event);
    std::size_t written = 0;
    while (written < line.size()) {
        // A short write continues from where it stopped. A failure after one leaves part of the
        // line already sent.
        const ssize_t put = ::write(fd, line.data() + written, line.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        // A parent may hand over a non-blocking pipe; a full one is waited out.
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_until(fd, POLLOUT);
            continue;
        }
        // A write that returns 0 sets no errno, so EIO is reported instead of a stale value.
        const int cause = put < 0 ? errno : EIO;
        return std::unexpected(Error::from_errno(cause).context("failed to write bridge event"));
    }
    return {};
}

Result<> emit(const BridgeEvent& event) { return write_event(STDOUT_FILENO, event); }

}  // namespace bridge
