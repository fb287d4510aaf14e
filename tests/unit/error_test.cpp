#include "error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using namespace std::literals;

TEST(Error, ChainReadsOutermostFirstJoinedByColonSpace)
{
    Error error = Error("innermost").context("middle").context("outer");
    EXPECT_EQ(error.to_string(), "outer: middle: innermost");
    EXPECT_EQ(error.messages().size(), 3u);
}

TEST(Error, OperatingSystemCauseReadsAsTextAndNumber)
{
    EXPECT_EQ(Error::from_errno(EPIPE).to_string(), "Broken pipe (os error 32)");
    EXPECT_EQ(Error::from_errno(ENOSPC).to_string(), "No space left on device (os error 28)");
}

TEST(Error, LineEscapesControlCharactersAndNothingElse)
{
    const Error error = Error(std::string("unknown field `ti\ntle\r\t\0\x1b\x7f`"sv)).context("invalid \"request\"");
    EXPECT_EQ(error.to_string(), "invalid \"request\": unknown field `ti\\ntle\\r\\t\\0\\u{1b}\\u{7f}`");
    EXPECT_EQ(Error("Grüße \\ `x` \x01").to_string(), "Grüße \\ `x` \\u{1}");
}

// Line breaks beyond LF and CR that line readers split at; each becomes
// one escape, and text around or near them stays as it is.
TEST(Error, LineEscapesEveryLineBreakAReaderMaySplitAt)
{
    const struct {
        std::string_view message;
        std::string_view line;
    } cases[] = {
        {"key `a\u2028b`", "key `a\\u{2028}b`"},
        {"key `a\u2029b`", "key `a\\u{2029}b`"},
        {"key `a\u0085b`", "key `a\\u{85}b`"},
        {"\u2028\u2029\u0085", "\\u{2028}\\u{2029}\\u{85}"},
        {"end \u2029", "end \\u{2029}"},
        // Neighbours of the three are left alone.
        {"\u2027\u202a\u0084\u00a0\u20ac\u00c2", "\u2027\u202a\u0084\u00a0\u20ac\u00c2"},
        // A cut sequence is not taken for a line break.
        {"cut \xe2\x80", "cut \xe2\x80"},
        {"cut \xc2", "cut \xc2"},
    };
    for (const auto& [message, line] : cases)
        EXPECT_EQ(Error(std::string(message)).to_string(), line) << message;
    EXPECT_EQ(Error("inner \u2028").context("outer \u0085").to_string(), "outer \\u{85}: inner \\u{2028}");
}

TEST(Error, ControlEscapeWritesTheCodeWithoutLeadingZeros)
{
    EXPECT_EQ(control_escape(0x1), "\\u{1}");
    EXPECT_EQ(control_escape(0x1b), "\\u{1b}");
    EXPECT_EQ(control_escape(0x85), "\\u{85}");
    EXPECT_EQ(control_escape(0x2028), "\\u{2028}");
    EXPECT_EQ(control_escape(0x10ffff), "\\u{10ffff}");
}

}  // namespace
}  // namespace bridge
