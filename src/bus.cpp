#include "bus.h"

#include <string_view>

namespace bridge {

Error BusError::describe(int result) const
{
    if (!sd_bus_error_is_set(&error_)) return Error::from_errno(result < 0 ? -result : result);
    return Error(std::string(error_.name) + ": " + (error_.message ? error_.message : "no details"));
}

Result<MessageHandle> new_method_call(sd_bus* bus, const char* destination, const char* path,
                                      const char* interface, const char* member)
{
    sd_bus_message* message = nullptr;
    const int r = sd_bus_message_new_method_call(bus, &message, destination, path, interface, member);
    if (r < 0) return std::unexpected(Error::from_errno(-r));
    return MessageHandle(message);
}

Result<MessageHandle> call_method(sd_bus* bus, sd_bus_message* method_call)
{
    BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, method_call, no_timeout, error.get(), &reply);
    if (r < 0) return std::unexpected(error.describe(r));
    return MessageHandle(reply);
}

Result<> expect_signature(sd_bus_message* message, const char* signature)
{
    if (sd_bus_message_has_signature(message, signature) > 0) return {};
    const char* actual = sd_bus_message_get_signature(message, 1);
    return fail("message body has signature \"" + std::string(actual ? actual : "") + "\", expected \"" +
                signature + "\"");
}

}  // namespace bridge
