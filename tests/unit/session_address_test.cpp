#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "notifications.h"

namespace bridge {
namespace {

// Sets or removes an environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SessionBusAddress, TakesTheEnvironmentsAddressAsItIs)
{
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=x,guid=1;tcp:host=h");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(session_bus_address(), "unix:abstract=x,guid=1;tcp:host=h");
}

TEST(SessionBusAddress, EscapesTheRuntimeDirectoryAsAnAddressValue)
{
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/tmp/a b,c=d;e%f\xc3\xa9-_.*\\");
    EXPECT_EQ(session_bus_address(), "unix:path=/tmp/a%20b%2cc%3dd%3be%25f%c3%a9-_.*\\/bus");
}

TEST(SessionBusAddress, FallsBackToTheUsersRunDirectory)
{
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(session_bus_address(), "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus");
}

}  // namespace
}  // namespace bridge
