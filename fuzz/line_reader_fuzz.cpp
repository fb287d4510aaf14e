// Fuzz target for standard input: any bytes, arriving in any pieces, read as
// lines and classified as commands.
//
// The first byte sets the size of the writes that carry the rest into a
// pipe, the second the reader's piece size, so lines split across reads
// and pieces are the rule. After each write the reader is polled until
// nothing is ready; then the write end is closed and read_line takes the
// rest. What the reader delivers must equal a plain split of the bytes, its
// UTF-8 verdicts those of a decoder written apart from it, and each line's
// command class what matching White_Space characters as strings gives.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "require.h"

namespace {

using bridge::CommandClass;

// Decodes each sequence and checks its value: shortest form, no surrogate,
// nothing past U+10FFFF.
bool decodes_as_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length;
        char32_t value;
        if (lead < 0x80) {
            length = 1, value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07;
        } else {
            return false;
        }
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < shortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

CommandClass expected_class(std::string_view line)
{
    if (line == "close") return CommandClass::close;
    static constexpr std::string_view white_space[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
        "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    while (!line.empty()) {
        bool matched = false;
        for (const auto space : white_space) {
            if (line.starts_with(space)) {
                line.remove_prefix(space.size());
                matched = true;
                break;
            }
        }
        if (!matched) return CommandClass::unrecognised;
    }
    return CommandClass::blank;
}

constexpr std::string_view invalid = "<not UTF-8>";
constexpr std::string_view end = "<end of input>";

std::string expected_item(std::string_view line)
{
    return decodes_as_utf8(line) ? "line " + std::string(line) : std::string(invalid);
}

std::vector<std::string> expected_items(std::string_view stream)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    for (auto lf = stream.find('\n'); lf != std::string_view::npos; lf = stream.find('\n', start)) {
        auto line = stream.substr(start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        items.push_back(expected_item(line));
        start = lf + 1;
    }
    if (start < stream.size()) items.push_back(expected_item(stream.substr(start)));
    items.emplace_back(end);
    return items;
}

std::string delivered(const bridge::Result<bridge::InputItem>& item)
{
    if (!item) {
        require(item.error().to_string() == "stream did not contain valid UTF-8", "a read failed");
        return std::string(invalid);
    }
    if (std::holds_alternative<bridge::EndOfInput>(*item)) return std::string(end);
    const auto& line = std::get<std::string>(*item);
    require(bridge::classify_command(line) == expected_class(line), "a line was classified wrongly");
    return "line " + line;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        require(put > 0, "the pipe refused a write");
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t write_size = 1 + data[0];
    const std::size_t piece_size = data[1] == 0xFF ? bridge::LineReader::default_piece_size : 1 + data[1] % 32;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

    // Any bytes at all may reach the classifier without a crash.
    (void)bridge::classify_command(stream);

    int fds[2];
    require(::pipe2(fds, O_CLOEXEC) == 0, "no pipe");
    bridge::LineReader reader(fds[0], piece_size);
    std::vector<std::string> items;
    // Each write is drained before the next, so none can fill the pipe.
    for (std::size_t at = 0; at < stream.size(); at += write_size) {
        write_all(fds[1], stream.substr(at, write_size));
        while (auto ready = reader.poll_line()) items.push_back(delivered(*ready));
    }
    ::close(fds[1]);
    while (items.empty() || items.back() != end) {
        require(items.size() <= stream.size() + 1, "more items than lines");
        items.push_back(delivered(reader.read_line()));
    }
    ::close(fds[0]);

    require(items == expected_items(stream), "the lines delivered differ from a plain split");
    return 0;
}
