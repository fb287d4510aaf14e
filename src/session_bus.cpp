#include "session_bus.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "protocol.h"
#include "resource_limits.h"

namespace bridge {
namespace {

// A D-Bus address value: bytes outside the optionally-escaped set become %XX.
std::string escape_address_value(std::string_view value)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || std::strchr("-_/\\*.", byte) != nullptr;
        if (plain && byte != '\0') {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xF];
        }
    }
    return escaped;
}

// The unique name in the daemon's answer to Hello.
const char* unique_name_in(DBusMessage* reply)
{
    if (!dbus_message_has_signature(reply, "s")) return nullptr;
    return first_string(reply);
}

// libdbus runs the handshake inside dbus_connection_read_write: each round
// waits for the socket, then reads or writes what it can. It answers every
// line of the bus, so a bus that never says OK (unknown commands, DATA that
// the mechanism cannot use) would keep it talking for ever. dbus-daemon and
// dbus-broker, direct or behind a filtering proxy, are done in 5 rounds;
// past handshake_rounds the bus is taken for none. A bus that says nothing
// is waited for, as every wait is.
bool authenticate(DBusConnection* connection)
{
    for (int round = 0; !dbus_connection_get_is_authenticated(connection); ++round) {
        if (!dbus_connection_get_is_connected(connection) || round == handshake_rounds) return false;
        dbus_connection_read_write(connection, -1);
    }
    return dbus_connection_get_is_connected(connection);
}

}  // namespace

std::string session_bus_address()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
    if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"))
        return "unix:path=" + escape_address_value(runtime_dir) + "/bus";
    return "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
}

Availability<std::unique_ptr<Bus>> open_session_bus()
{
    const auto unavailable = std::unexpected(NotAvailable{reason::session_bus_unavailable});
    const std::string address = session_bus_address();
    BusError error;
    DBusConnection* raw = dbus_connection_open_private(address.c_str(), error.get());
    if (!raw) return unavailable;
    auto bus = std::make_unique<Bus>(ConnectionHandle(raw));
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    // A GetCapabilities reply may be as long as D-Bus allows. Messages are
    // taken off the connection as soon as they are read, so the limit on
    // what libdbus holds at once is only ever reached by one message: twice
    // the longest lets it hold that one and read on.
    const long largest = static_cast<long>(largest_message_within_memory_limit().value_or(DBUS_MAXIMUM_MESSAGE_LENGTH));
    dbus_connection_set_max_message_size(raw, largest);
    dbus_connection_set_max_received_size(raw, 2L * largest);

    if (!authenticate(raw)) return unavailable;

    auto hello = new_method_call(bus_daemon_name, bus_daemon_path, bus_daemon_interface, "Hello");
    if (!hello) return unavailable;
    auto reply = call_method(*bus, hello->get(), from_bus_daemon);
    if (!reply) return unavailable;
    const char* unique_name = unique_name_in(reply->get());
    if (!unique_name || !dbus_bus_set_unique_name(raw, unique_name)) return unavailable;
    return bus;
}

}  // namespace bridge
