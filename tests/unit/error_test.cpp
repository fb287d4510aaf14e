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

}  // namespace
}  // namespace bridge
