/*
 * Moves D-Bus messages between one libdbus connection and the code that waits for them. Messages
 * libdbus has read leave its queue through next_read; from there they go to the listeners, except
 * that call_method keeps the one reply it is waiting for. A PendingCall is itself such a listener,
 * so its answer can arrive while the event loop or another call_method does the reading. Replies
 * are matched by the serial that sending assigns, then by the caller's check of who sent them.
 */
#include "bus.h"

#include <cerrno>
#include <cstring>

#include "resource_limits.h"

namespace bridge {
namespace {

// Whether a message is the answer to the call sent with `serial`, from
// whomever it comes.
bool answers(DBusMessage* message, dbus_uint32_t serial)
{
    // The type is tested too, so a signal or method call never passes as an answer, whatever reply
    // serial it carries.
    const int type = dbus_message_get_type(message);
    return (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
           dbus_message_get_reply_serial(message) == serial;
}

}  // namespace

Error BusError::describe() const
{
    return Error(std::string(error_.name ? error_.name : "") + ": " + (error_.message ? error_.message : "no details"));
}

const char* first_string(DBusMessage* message)
{
    DBusMessageIter iter;
    if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
        return nullptr;
    const char* text = nullptr;
    // The text points into the message and is valid only while the message lives; callers copy it
    // if they need it longer.
    dbus_message_iter_get_basic(&iter, &text);
    return text;
}

Error describe_error_reply(DBusMessage* reply)
{
    const char* name = dbus_message_get_error_name(reply);
    const char* text = first_string(reply);
    return Error(std::string(name ? name : "") + ": " + (text ? text : "no details"));
}

Error connection_lost(std::string message)
{
    if (auto note = resource_limit_note()) return Error(std::move(*note)).context(std::move(message));
    return Error(std::move(message));
}

Error connection_lost() { return connection_lost(Error::from_errno(ENOTCONN).messages().front()); }
Error out_of_memory() { return Error::from_errno(ENOMEM); }

Bus::Listening Bus::listen(Listener listener)
{
    listeners_.push_back(std::move(listener));
    // List iterators survive the adding and removing of other listeners, so this one stays good
    // until its Listening erases it.
    return Listening(this, std::prev(listeners_.end()));
}

void Bus::hand_out(DBusMessage* message)
{
    // A listener must not drop its own Listening while it is being called: that would erase the
    // element this loop stands on.
    for (const auto& listener : listeners_) listener(message);
}

MessageHandle Bus::next_read() { return MessageHandle(dbus_connection_pop_message(connection_.get())); }

bool Bus::hand_out_read()
{
    bool any = false;
    // The handle releases the message at the end of each round, so a listener that wants to keep
    // it must take its own reference.
    while (const MessageHandle message = next_read()) {
        hand_out(message.get());
        any = true;
    }
    return any;
}

void Bus::exchange(bool hung_up)
{
    if (!connected()) return;
    dbus_connection_read_write(connection_.get(), 0);
    hand_out_read();
    if (!hung_up) return;
    // The socket reports its end: libdbus reads what is left, one piece at
    // a time, and then sees the end itself. Each round reads something, so
    // this ends; the bound only guards against a library that stops reading.
    for (long round = 0; round < 1'000'000 && connected(); ++round) {
        dbus_connection_read_write(connection_.get(), 0);
        hand_out_read();
    }
    // Reached still connected only if the bound ran out; closing here means the connection is down
    // on return either way.
    if (connected()) dbus_connection_close(connection_.get());
    hand_out_read();
}

void Bus::flush()
{
    if (connected()) dbus_connection_flush(connection_.get());
}

bool from_bus_daemon(DBusMessage* reply)
{
    const char* sender = dbus_message_get_sender(reply);
    return !sender || std::strcmp(sender, bus_daemon_name) == 0;
}

Result<MessageHandle> new_method_call(const char* destination, const char* path, const char* interface,
                                      const char* member)
{
    DBusMessage* message = dbus_message_new_method_call(destination, path, interface, member);
    if (!message) return std::unexpected(out_of_memory());
    return MessageHandle(message);
}

Result<MessageHandle> call_method(Bus& bus, DBusMessage* method_call, const ReplyCheck& believe,
                                  const std::function<bool()>& stop)
{
    DBusConnection* connection = bus.get();
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(connection, method_call, &serial)) return std::unexpected(out_of_memory());

    // Serial first, sender second: `believe` is asked only about replies to this very call.
    const auto awaited = [&](DBusMessage* message) { return answers(message, serial) && believe(message); };
    MessageHandle reply;
    while (!reply) {
        if (stop && stop()) return MessageHandle();
        if (MessageHandle message = bus.next_read()) {
            if (awaited(message.get()))
                reply = std::move(message);
            else
                bus.hand_out(message.get());
            // The queue is emptied before the code below may block; otherwise it could sleep while
            // the reply already lies in memory.
            continue;
        }
        // Tested only once the queue is empty, so a reply read just before the connection broke
        // still counts.
        if (!bus.connected()) return std::unexpected(connection_lost());
        // Blocks until the socket can be read or written; authentication
        // and sending happen here too.
        dbus_connection_read_write(connection, -1);
    }
    if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR)
        return std::unexpected(describe_error_reply(reply.get()));
    return reply;
}

Result<> send_without_waiting(Bus& bus, DBusMessage* method_call)
{
    if (!dbus_connection_send(bus.get(), method_call, nullptr)) return std::unexpected(out_of_memory());
    return {};
}

Result<std::unique_ptr<PendingCall>> PendingCall::send(Bus& bus, DBusMessage* method_call, ReplyCheck believe)
{
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(bus.get(), method_call, &serial)) return std::unexpected(out_of_memory());
    std::unique_ptr<PendingCall> pending(new PendingCall(serial, std::move(believe)));
    // Listening after sending loses nothing, since queued messages are handed out only by later
    // reads. The raw pointer stays good because listening_, the last member, is destroyed first
    // and takes the listener away. The Bus must outlive the call.
    pending->listening_ = bus.listen([raw = pending.get()](DBusMessage* message) { raw->offer(message); });
    return pending;
}

void PendingCall::offer(DBusMessage* message)
{
    if (reply_ || !answers(message, serial_) || !believe_(message)) return;
    // The reader drops its own reference after handing out, so the reply needs one of its own
    // here.
    dbus_message_ref(message);
    reply_.reset(message);
}

Result<MessageHandle> PendingCall::take_reply()
{
    // Moving the reply out makes answered() false again; called before any answer, this returns an
    // empty handle, not an Error.
    MessageHandle reply = std::move(reply_);
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR)
        return std::unexpected(describe_error_reply(reply.get()));
    return reply;
}

Result<> expect_signature(DBusMessage* message, const char* signature)
{
    if (dbus_message_has_signature(message, signature)) return {};
    const char* actual = dbus_message_get_signature(message);
    return fail("message body has signature \"" + std::string(actual ? actual : "") + "\", expected \"" +
                signature + "\"");
}

Result<> append_string(DBusMessageIter* iter, const std::string& text)
{
    // This must come before the UTF-8 check, which reads a C string: "ab", NUL, "cd" would be
    // judged, and sent, as "ab".
    if (text.find('\0') != std::string::npos)
        return fail("a notification text holds a NUL character, which a D-Bus string cannot carry");
    if (!dbus_validate_utf8(text.c_str(), nullptr)) return fail("a notification text is not valid UTF-8");
    const char* value = text.c_str();
    if (!dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value)) return std::unexpected(out_of_memory());
    return {};
}

}  // namespace bridge
