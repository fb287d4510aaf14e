// Owning handles over libdbus objects, the bus connection that hands every
// message it reads to its listeners, and the one way the bridge calls a
// method. Every libdbus object has exactly one owner here. Nothing in the
// bridge waits inside libdbus: calls are sent with dbus_connection_send and
// their replies picked out of what the connection reads, so no message
// piles up in the library while the bridge waits. A call is either waited
// for at once (call_method) or left on its way (PendingCall) while the event
// loop serves everything else.
#pragma once

#include <dbus/dbus.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "error.h"

namespace bridge {

inline constexpr const char* bus_daemon_name = "org.freedesktop.DBus";
inline constexpr const char* bus_daemon_path = "/org/freedesktop/DBus";
inline constexpr const char* bus_daemon_interface = "org.freedesktop.DBus";

inline constexpr const char* notifications_name = "org.freedesktop.Notifications";
inline constexpr const char* notifications_path = "/org/freedesktop/Notifications";
inline constexpr const char* notifications_interface = "org.freedesktop.Notifications";

// A private connection: closed, then released.
struct ConnectionCloser {
    void operator()(DBusConnection* connection) const
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using ConnectionHandle = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessageHandle = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError that frees what it holds.
class BusError {
public:
    BusError() { dbus_error_init(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { dbus_error_free(&error_); }

    DBusError* get() { return &error_; }

    // "name: message", or "name: no details" when the error carries no
    // message.
    [[nodiscard]] Error describe() const;

private:
    DBusError error_;
};

// An error reply as "name: message", the message being the reply's first
// argument when that is a string, else "name: no details".
Error describe_error_reply(DBusMessage* reply);

// What the bridge reports when the connection is gone: ENOTCONN's text, or
// `message`; under an open-file limit too low for descriptors that others
// may send, with that as the cause.
Error connection_lost();
Error connection_lost(std::string message);
// What it reports when libdbus cannot allocate.
Error out_of_memory();

// The connection to the bus and whoever reads what arrives on it. Every
// message that libdbus reads is taken off its queue at once and shown to
// each listener in turn, which keeps what it needs and copies nothing
// else: the library never holds more than it read last.
//
// Listeners hold a pointer to the Bus, so it stays where it is.
class Bus {
public:
    using Listener = std::function<void(DBusMessage*)>;

    explicit Bus(ConnectionHandle connection) : connection_(std::move(connection)) {}
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Removes its listener when it goes.
    class Listening {
    public:
        Listening() = default;
        Listening(Bus* bus, std::list<Listener>::iterator at) : bus_(bus), at_(at) {}
        Listening(Listening&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)), at_(other.at_) {}
        Listening& operator=(Listening&& other) noexcept
        {
            std::swap(bus_, other.bus_);
            std::swap(at_, other.at_);
            return *this;
        }
        ~Listening()
        {
            if (bus_) bus_->listeners_.erase(at_);
        }

    private:
        Bus* bus_ = nullptr;
        std::list<Listener>::iterator at_{};
    };

    [[nodiscard]] DBusConnection* get() const { return connection_.get(); }
    [[nodiscard]] bool connected() const { return dbus_connection_get_is_connected(connection_.get()); }

    [[nodiscard]] Listening listen(Listener listener);
    void hand_out(DBusMessage* message);

    // Takes the next message libdbus has read off its queue; none when it
    // holds none.
    MessageHandle next_read();
    // Hands out every message libdbus has read; true when there was one.
    bool hand_out_read();
    // Reads and writes what the socket allows now, without waiting, and
    // hands out what was read. After a hang-up, reads what the peer sent
    // before it, up to the end of the connection.
    void exchange(bool hung_up);
    // Writes out every message still queued for sending, waiting as long as
    // the socket takes: for calls whose answer the bridge does not wait for
    // before it exits.
    void flush();

private:
    ConnectionHandle connection_;
    std::list<Listener> listeners_;
};

// Whether a reply to a call is believed. Any connection on the bus can send
// a method return or an error carrying any serial, so a reply counts only
// when it comes from the connection the call went to.
using ReplyCheck = std::function<bool(DBusMessage* reply)>;

// Only the bus daemon itself can send as org.freedesktop.DBus. A message
// with no sender at all comes from the other end of the socket: the daemon
// stamps a sender on everything it routes, so only the daemon, or a
// filtering proxy that stands in for it and refuses a call, sends one
// without.
bool from_bus_daemon(DBusMessage* reply);

// Sends a method call and waits for the reply that `believe` accepts,
// however long that takes. Replies from anyone else are dropped and the
// wait goes on. Everything else that arrives meanwhile is handed at once to
// the bus's listeners, which keep or drop it as they do while the bridge
// waits for the outcome, so nothing piles up however much others send.
//
// `stop`, when given, is asked before each message: once it holds, the wait
// ends with an empty handle. An error reply, a lost connection or a failure
// to send is an Error.
Result<MessageHandle> call_method(Bus& bus, DBusMessage* method_call, const ReplyCheck& believe,
                                  const std::function<bool()>& stop = {});

// Sends a method call whose answer nobody waits for; the answer is handed
// out like any other message, and no listener keeps it.
Result<> send_without_waiting(Bus& bus, DBusMessage* method_call);

// A method call on its way. The reply that `believe` accepts is picked out
// of what the bus hands out, whoever is reading at the time (the event loop,
// or call_method waiting for another call); replies from anyone else are
// dropped. There is no time limit: it stays unanswered as long as the
// callee takes. Only the reply is kept, and only once.
//
// The bus holds a pointer to it while it listens, so it is neither copied
// nor moved.
class PendingCall {
public:
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    static Result<std::unique_ptr<PendingCall>> send(Bus& bus, DBusMessage* method_call, ReplyCheck believe);

    [[nodiscard]] bool answered() const { return reply_ != nullptr; }
    // The answer, once answered: an error reply is an Error.
    Result<MessageHandle> take_reply();

private:
    PendingCall(dbus_uint32_t serial, ReplyCheck believe) : serial_(serial), believe_(std::move(believe)) {}
    void offer(DBusMessage* message);

    dbus_uint32_t serial_;
    ReplyCheck believe_;
    MessageHandle reply_;
    Bus::Listening listening_;
};

// Fails unless the message body has exactly this D-Bus signature.
Result<> expect_signature(DBusMessage* message, const char* signature);

// Builds a method call with no header flag set: a reply is expected and the
// destination may be started on demand. The names must be valid.
Result<MessageHandle> new_method_call(const char* destination, const char* path, const char* interface,
                                      const char* member);

// Appends a string argument. libdbus takes only valid UTF-8 without NUL,
// and complains on standard error about anything else: that is checked
// here first, and fails without appending.
Result<> append_string(DBusMessageIter* iter, const std::string& text);

// The first argument of a message when it is a string.
const char* first_string(DBusMessage* message);

}  // namespace bridge
