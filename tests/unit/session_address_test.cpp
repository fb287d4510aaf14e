#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "session_bus.h"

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

TEST(SessionBusAddress, FollowsTheEnvironmentThenTheRuntimeDirectoryThenTheUsersRunDirectory)
{
    const std::string users_bus = "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> runtime_dir;
        std::string expected;
    };
    const Case cases[] = {
        // The environment's address as it is, whatever else is set.
        {"unix:abstract=x,guid=1;tcp:host=h", "/run/user/7", "unix:abstract=x,guid=1;tcp:host=h"},
        {"unix:path=/a", std::nullopt, "unix:path=/a"},
        // The runtime directory escaped as an address value.
        {std::nullopt, "/run/user/7", "unix:path=/run/user/7/bus"},
        {std::nullopt, "/tmp/a b,c=d;e%f\xc3\xa9-_.*\\", "unix:path=/tmp/a%20b%2cc%3dd%3be%25f%c3%a9-_.*\\/bus"},
        {std::nullopt, std::string("x\x01\x7f\xff", 4), "unix:path=x%01%7f%ff/bus"},
        // Neither: the effective user's run directory.
        {std::nullopt, std::nullopt, users_bus},
    };
    for (const Case& c : cases) {
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(session_bus_address(), c.expected)
            << "address " << c.address.value_or("(unset)") << ", runtime dir " << c.runtime_dir.value_or("(unset)");
    }
}

}  // namespace
}  // namespace bridge
