#include "error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace bridge {
namespace {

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

}  // namespace
}  // namespace bridge
