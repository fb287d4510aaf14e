#include "bus.h"

#include <sys/random.h>

#include <cstring>
#include <string_view>

namespace bridge {
namespace {

// The reply one call waits for, filled in by the connection's filter.
struct AwaitedReply {
    std::uint64_t cookie = 0;
    const ReplyCheck& believe;
    MessageHandle reply;
};

int take_awaited_reply(sd_bus_message* message, void* data, sd_bus_error*)
{
    auto* awaited = static_cast<AwaitedReply*>(data);
    std::uint8_t type = 0;
    std::uint64_t cookie = 0;
    if (awaited->reply || sd_bus_message_get_type(message, &type) < 0 ||
        (type != SD_BUS_MESSAGE_METHOD_RETURN && type != SD_BUS_MESSAGE_METHOD_ERROR) ||
        sd_bus_message_get_reply_cookie(message, &cookie) < 0 || cookie != awaited->cookie ||
        !awaited->believe(message))
        return 0;
    awaited->reply = keep(message);
    return 0;
}

// Classic D-Bus serials are 32 bits and never 0. Counting up from 1, as
// sd-bus does, would tell every other connection which serials to forge.
std::uint32_t unpredictable_serial()
{
    std::uint32_t serial = 0;
    if (::getrandom(&serial, sizeof serial, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof serial)) return 0;
    return serial;
}

}  // namespace

Error BusError::describe(int result) const
{
    if (!sd_bus_error_is_set(&error_)) return Error::from_errno(result < 0 ? -result : result);
    return Error(std::string(error_.name) + ": " + (error_.message ? error_.message : "no details"));
}

bool from_bus_daemon(sd_bus_message* reply)
{
    const char* sender = sd_bus_message_get_sender(reply);
    return sender && std::strcmp(sender, bus_daemon_name) == 0;
}

Result<MessageHandle> new_method_call(sd_bus* bus, const char* destination, const char* path,
                                      const char* interface, const char* member)
{
    sd_bus_message* message = nullptr;
    const int r = sd_bus_message_new_method_call(bus, &message, destination, path, interface, member);
    if (r < 0) return std::unexpected(Error::from_errno(-r));
    return MessageHandle(message);
}

Result<MessageHandle> call_method(sd_bus* bus, sd_bus_message* method_call, const ReplyCheck& believe,
                                  const std::function<bool()>& stop)
{
    BusError error;
    const auto failed = [&](int r) {
        sd_bus_error_set_errno(error.get(), r);
        return std::unexpected(error.describe(r));
    };

    AwaitedReply awaited{.cookie = 0, .believe = believe, .reply = {}};
    sd_bus_slot* slot = nullptr;
    if (const int r = sd_bus_add_filter(bus, &slot, take_awaited_reply, &awaited); r < 0) return failed(r);
    const SlotHandle filter(slot);

    // Without randomness the message is sealed by sd_bus_send as usual;
    // the sender check below still holds.
    if (const std::uint32_t serial = unpredictable_serial(); serial != 0)
        if (const int r = sd_bus_message_seal(method_call, serial, 0); r < 0) return failed(r);
    if (const int r = sd_bus_send(bus, method_call, &awaited.cookie); r < 0) return failed(r);

    while (!awaited.reply) {
        if (stop && stop()) return MessageHandle();
        int r = sd_bus_process(bus, nullptr);
        if (r > 0) continue;
        if (r == 0) r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0) return failed(r);
    }
    if (const sd_bus_error* reply_error = sd_bus_message_get_error(awaited.reply.get())) {
        sd_bus_error_copy(error.get(), reply_error);
        return std::unexpected(error.describe(0));
    }
    return std::move(awaited.reply);
}

Result<> expect_signature(sd_bus_message* message, const char* signature)
{
    if (sd_bus_message_has_signature(message, signature) > 0) return {};
    const char* actual = sd_bus_message_get_signature(message, 1);
    return fail("message body has signature \"" + std::string(actual ? actual : "") + "\", expected \"" +
                signature + "\"");
}

}  // namespace bridge
