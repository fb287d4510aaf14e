/*
 * Builds the calls to the notification server, sends them and reads their replies. Capabilities
 * are asked for before the server's owner is tracked, so confirm_capabilities checks them again
 * once a ServiceOwner is at hand. A successful Notify reply pins its sender in that owner. From
 * then on notify_call addresses the current owner directly instead of the well-known name, and
 * close_call only ever addresses that owner. Most steps return a Result, and a half-built message
 * is dropped, not sent.
 */
#include "notification_service.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol.h"

namespace bridge {
namespace {

// The default destination is the well-known name, which reaches whichever server owns it; callers
// that need one particular connection pass its unique name.
Result<MessageHandle> new_service_call(const char* member, const char* destination = notifications_name)
{
    return new_method_call(destination, notifications_path, notifications_interface, member);
}

std::string sender_of(DBusMessage* message)
{
    const char* sender = dbus_message_get_sender(message);
    return sender ? sender : "";
}

// Looks for "actions" and "inline-reply" in a reply whose body is one list
// of strings, and notes them in `found`. Walking the list with libdbus's
// iterators costs hundreds of instructions a string;
// the reply's wire form, which libdbus checked as it read the message, is
// scanned here instead, in one pass: a list of any length costs time in
// proportion to its bytes. The reply is released as soon as it is copied.
void note_listed_capabilities(MessageHandle reply, Capabilities& found)
{
    char* raw = nullptr;
    int length = 0;
    // When no copy can be made, `found` stays as it was, so the server counts as offering neither
    // capability.
    if (!dbus_message_marshal(reply.get(), &raw, &length)) return;
    reply.reset();
    // libdbus allocated the copy, so it must go back through dbus_free; the handle does that on
    // each return below.
    const std::unique_ptr<char, decltype(&dbus_free)> owned(raw, &dbus_free);
    const auto* wire = reinterpret_cast<const unsigned char*>(raw);
    const auto size = static_cast<std::size_t>(length);
    // The first byte of a D-Bus message gives its byte order: 'l' for little-endian, 'B' for
    // big-endian. All integers in the header and body follow it.
    const bool little_endian = size > 0 && wire[0] == 'l';
    const auto u32_at = [&](std::size_t at) -> std::optional<std::uint32_t> {
        // The first test must come first: with `at` beyond `size`, the unsigned subtraction would
        // wrap to a huge number and let the read through.
        if (at > size || size - at < 4) return std::nullopt;
        return little_endian ? std::uint32_t(wire[at]) | std::uint32_t(wire[at + 1]) << 8 |
                                   std::uint32_t(wire[at + 2]) << 16 | std::uint32_t(wire[at + 3]) << 24
                             : std::uint32_t(wire[at]) << 24 | std::uint32_t(wire[at + 1]) << 16 |
                                   std::uint32_t(wire[at + 2]) << 8 | std::uint32_t(wire[at + 3]);
    };
    const auto align4 = [](std::size_t at) { return (at + 3) & ~std::size_t{3}; };
    // The header: 12 fixed bytes, the fields' length, the fields; the body
    // starts at the next multiple of 8.
    const auto fields_length = u32_at(12);
    if (!fields_length) return;
    // The fields start at byte 16, after the 12 fixed bytes and their own length. With 61 bytes of
    // fields they end at 77, and rounding up to a multiple of 8 puts the body at 80.
    const std::size_t body = (16 + std::size_t{*fields_length} + 7) & ~std::size_t{7};
    const auto list_length = u32_at(body);
    // The subtraction cannot wrap, because u32_at has just shown that four bytes exist at `body`.
    if (!list_length || size - body - 4 < *list_length) return;
    const std::size_t end = body + 4 + *list_length;
    // Lengths are compared first, so a longer name that merely begins with "actions" does not
    // match, and memcmp stays inside the entry.
    const auto is = [&](std::size_t at, std::uint32_t entry, std::string_view wanted) {
        return entry == wanted.size() && std::memcmp(wire + at, wanted.data(), wanted.size()) == 0;
    };
    // Each entry is a length aligned to 4, the text, and a nul that the length leaves out. With
    // the body at 80, a first entry "body" has its length at 84 and its text at 88; 88 + 4 + 1
    // gives 93, which align4 moves to 96 for the next length.
    for (std::size_t at = body + 4; at < end;) {
        at = align4(at);
        const auto entry_length = u32_at(at);
        if (!entry_length || end - at - 4 < std::size_t{*entry_length} + 1) return;
        at += 4;
        found.actions = found.actions || is(at, *entry_length, "actions");
        found.inline_reply = found.inline_reply || is(at, *entry_length, reply_action_key);
        // Nothing further in the list can change the result once both are found.
        if (found.actions && found.inline_reply) return;
        at += std::size_t{*entry_length} + 1;
    }
}

// Whether an error reply is the bus's own answer that nobody can take the
// call: the bus daemon's, or a filtering proxy's in its place (no sender).
// A server that exists and fails the call, or a server that leaves without
// answering (NoReply), is no such answer.
bool service_unreachable(DBusMessage* reply)
{
    // The sender is checked as well as the name, since any connection can put one of these error
    // names in its own reply.
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_ERROR || !from_bus_daemon(reply)) return false;
    const std::string_view name = dbus_message_get_error_name(reply) ? dbus_message_get_error_name(reply) : "";
    return name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER ||
           name == DBUS_ERROR_ACCESS_DENIED || name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// Makes one GetCapabilities call and takes the answer only from a reply that `believe` accepts.
// Any failure becomes capabilities_unavailable; `unreachable` tells the caller whether trying the
// portal makes sense.
Availability<Capabilities> ask_capabilities(Bus& bus, const ReplyCheck& believe)
{
    bool unreachable = false;
    // The error name is read here, while the raw reply is at hand. A reply that `believe` turns
    // down leaves `unreachable` alone, so a stranger's error cannot set it.
    const ReplyCheck noting = [&](DBusMessage* reply) {
        if (!believe(reply)) return false;
        unreachable = service_unreachable(reply);
        return true;
    };
    auto call = new_service_call("GetCapabilities");
    if (!call) return std::unexpected(NotAvailable{reason::capabilities_unavailable});
    auto reply = call_method(bus, call->get(), noting);
    // The signature check must precede the scan, which takes the body to be a single list of
    // strings without looking.
    if (!reply || !expect_signature(reply->get(), "as"))
        return std::unexpected(NotAvailable{reason::capabilities_unavailable, unreachable});
    // The sender is copied now because the next line gives the reply away.
    Capabilities capabilities{.answered_by = sender_of(reply->get())};
    note_listed_capabilities(std::move(*reply), capabilities);
    return capabilities;
}

// An absolute path as a file:// URI: every byte but the unreserved
// characters of RFC 3986 and the slash is percent-encoded, in uppercase hex.
// A URI is sent as given.
std::string image_uri(const std::string& image)
{
    if (!image.starts_with('/')) return image;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : image) {
        // Where char is signed, bytes from 0x80 up are negative and would index before the start
        // of `hex`; as unsigned, 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xF];
        }
    }
    return uri;
}

// Appends one entry of the "hints" dictionary.
class HintWriter {
public:
    explicit HintWriter(DBusMessageIter* hints) : hints_(hints) {}

    Result<> string(const char* key, const std::string& text)
    {
        return add(key, DBUS_TYPE_STRING_AS_STRING, [&](DBusMessageIter* v) { return append_string(v, text); });
    }

    // libdbus reads the value through a bare pointer, with a width set by `type`. Basic, `type`
    // and `signature` must therefore agree, which is why callers cast to the dbus_ types first.
    template <class Basic>
    Result<> basic(const char* key, int type, const char* signature, Basic value)
    {
        return add(key, signature, [&](DBusMessageIter* v) -> Result<> {
            if (!dbus_message_iter_append_basic(v, type, &value)) return std::unexpected(out_of_memory());
            return {};
        });
    }

private:
    // Writes one {sv} entry: the key, then a variant that holds the value. Containers nest, so
    // they are closed, or abandoned when the value fails, from the inside out.
    template <class AppendValue>
    Result<> add(const char* key, const char* value_signature, AppendValue&& append_value)
    {
        DBusMessageIter entry, value;
        if (!dbus_message_iter_open_container(hints_, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
            !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
            !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, value_signature, &value))
            return std::unexpected(out_of_memory());
        if (auto appended = append_value(&value); !appended) {
            dbus_message_iter_abandon_container(&entry, &value);
            dbus_message_iter_abandon_container(hints_, &entry);
            return appended;
        }
        if (!dbus_message_iter_close_container(&entry, &value) || !dbus_message_iter_close_container(hints_, &entry))
            return std::unexpected(out_of_memory());
        return {};
    }

    // Borrowed: the array iterator must stay open for as long as the writer is used.
    DBusMessageIter* hints_;
};

// The "hints" dictionary: one entry for each member that the request gives,
// in the request's member order (for a server with a reply field, the
// reply's placeholder and submit texts); a boolean only when true.
Result<> append_hints(DBusMessageIter* args, const ShowRequest& request, bool reply_field)
{
    DBusMessageIter hints;
    if (!dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{sv}", &hints))
        return std::unexpected(out_of_memory());
    HintWriter hint(&hints);
    // The value is a dbus_bool_t, because libdbus reads a boolean as 32 bits, wider than a C++
    // bool.
    const auto flag = [&](const char* key, bool set) -> Result<> {
        if (!set) return {};
        const dbus_bool_t yes = TRUE;
        return hint.basic(key, DBUS_TYPE_BOOLEAN, DBUS_TYPE_BOOLEAN_AS_STRING, yes);
    };
    // An absent value counts as success and adds nothing, so the chain below goes on to the next
    // hint.
    const auto text = [&](const char* key, const std::optional<std::string>& value) -> Result<> {
        return value ? hint.string(key, *value) : Result<>{};
    };
    // `added` holds the first failure. Each later step runs only while it is good, so nothing more
    // is appended to an array that is about to be abandoned.
    Result<> added = text("desktop-entry", request.desktop_entry);
    // The urgency hint is a byte in the Desktop Notifications Specification, unlike the 32-bit
    // progress value below.
    if (added && request.urgency)
        added = hint.basic("urgency", DBUS_TYPE_BYTE, DBUS_TYPE_BYTE_AS_STRING,
                           static_cast<unsigned char>(*request.urgency));
    if (added && reply_field && request.reply) {
        added = text("x-kde-reply-placeholder-text", request.reply->placeholder);
        if (added) added = text("x-kde-reply-submit-button-text", request.reply->submit);
    }
    if (added && request.progress)
        added = hint.basic("value", DBUS_TYPE_INT32, DBUS_TYPE_INT32_AS_STRING,
                           static_cast<dbus_int32_t>(*request.progress));
    if (added && request.image) added = hint.string("image-path", image_uri(*request.image));
    if (added) added = text("sound-name", request.sound);
    if (added) added = text("sound-file", request.sound_file);
    if (added) added = flag("suppress-sound", request.silent);
    if (added) added = text("category", request.category);
    if (added) added = flag("transient", request.transient);
    if (added) added = flag("resident", request.resident);
    if (!added) {
        // Only the array is left to abandon here, as the writer has dealt with the entry whose
        // value failed.
        dbus_message_iter_abandon_container(args, &hints);
        return added;
    }
    if (!dbus_message_iter_close_container(args, &hints)) return std::unexpected(out_of_memory());
    return {};
}

}  // namespace

// Appends Notify's arguments in the order its signature fixes, susssasa{sv}i: name, replaced id,
// icon, title, body, actions, hints, timeout. After a failure the call holds only some of them and
// must not be sent.
Result<> append_notify_args(DBusMessage* call, const ShowRequest& request, const std::vector<std::string>& actions,
                            bool reply_field, std::uint32_t replaces)
{
    DBusMessageIter args, list;
    dbus_message_iter_init_append(call, &args);
    const dbus_uint32_t replaces_id = replaces;
    // Without a timeout in the request 0 is sent, which the Desktop Notifications Specification
    // defines as never expiring.
    const auto expire_timeout = static_cast<dbus_int32_t>(request.timeout_ms.value_or(0));
    const std::string app_name = request.app_name.value_or(std::string(default_app_name));
    const std::string app_icon = request.app_icon.value_or(std::string(default_app_icon));
    if (auto r = append_string(&args, app_name); !r) return r;
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces_id)) return std::unexpected(out_of_memory());
    for (const std::string* text : {&app_icon, &request.title, &request.body})
        if (auto r = append_string(&args, *text); !r) return r;
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &list)) return std::unexpected(out_of_memory());
    for (const auto& entry : actions)
        if (auto r = append_string(&list, entry); !r) {
            // An open list must be closed or abandoned before its parent iterator is given up.
            dbus_message_iter_abandon_container(&args, &list);
            return r;
        }
    if (!dbus_message_iter_close_container(&args, &list)) return std::unexpected(out_of_memory());
    if (auto r = append_hints(&args, request, reply_field); !r) return r;
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire_timeout))
        return std::unexpected(out_of_memory());
    return {};
}

Availability<Capabilities> query_capabilities(Bus& bus)
{
    std::string answered_by;
    // This check accepts any reply and only notes who sent it; whether that sender counts is
    // decided below.
    auto first = ask_capabilities(bus, [&answered_by](DBusMessage* reply) {
        answered_by = sender_of(reply);
        return true;
    });
    // A yes is checked against the owner once the subscriptions know it. A
    // no ends the run at once, so it counts only from the bus daemon itself
    // or from the connection that the daemon names as the owner; any other
    // connection may have answered first.
    if ((first && first->actions) || answered_by == bus_daemon_name) return first;
    ServiceOwner owner;
    // If the daemon does not answer, the owner stays unset and the question is put again below.
    if (auto reply = call_daemon(bus, "GetNameOwner", notifications_name); reply)
        owner.set(owner_in_reply(reply->get()));
    if (owner.is(answered_by.c_str())) return first;
    // Suppose :1.7 said no, but the daemon names :1.4 as owner: that no is discarded, and the
    // second call screens its replies with from_service_owner.
    return ask_capabilities(bus, from_service_owner(owner));
}

// Costs no call when the known owner gave the first answer. Otherwise the whole answer is
// replaced, so `actions` may change from yes to no and the caller must test it again. On failure
// the old capabilities are left in place.
Availability<> confirm_capabilities(Bus& bus, const ServiceOwner& owner, Capabilities& capabilities)
{
    if (owner.is(capabilities.answered_by.c_str())) return {};
    auto again = ask_capabilities(bus, from_service_owner(owner));
    if (!again) return std::unexpected(again.error());
    capabilities = std::move(*again);
    return {};
}

namespace {

Result<MessageHandle> notify_call(const ServiceOwner& owner, const ShowRequest& request,
                                  const std::vector<std::string>& actions, bool reply_field,
                                  std::uint32_t replaces_id)
{
    // Once a server is pinned, later calls go to its connection, since the id to replace means
    // something only to the server that issued it. Before that, the well-known name is used, which
    // also lets the bus start a server.
    const bool to_shower = owner.pinned() && owner.current();
    // The name is validated first because libdbus treats a malformed destination as a programming
    // error, not as an ordinary failure to return.
    if (to_shower && (owner.lost_name() || !dbus_validate_bus_name(owner.current()->c_str(), nullptr)))
        return fail("the notification server has gone");
    auto call = new_service_call("Notify", to_shower ? owner.current()->c_str() : notifications_name);
    if (!call) return std::unexpected(call.error());
    if (auto appended = append_notify_args(call->get(), request, actions, reply_field, replaces_id); !appended)
        return std::unexpected(std::move(appended.error()));
    return call;
}

// There is no falling back to the well-known name: a new server may have given the same id, say 5,
// to another program's notification, and would close that one.
Result<MessageHandle> close_call(const ServiceOwner& owner, std::uint32_t notification_id)
{
    if (!owner.current() || !dbus_validate_bus_name(owner.current()->c_str(), nullptr))
        return fail("the notification server has gone");
    auto call = new_service_call("CloseNotification", owner.current()->c_str());
    const dbus_uint32_t id = notification_id;
    if (!call) return call;
    if (!dbus_message_append_args(call->get(), DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
        return std::unexpected(out_of_memory());
    return call;
}

}  // namespace

// Sends Notify and waits for the reply. On success the owner is pinned to the server that
// answered, which steers later notify_call calls.
Result<std::uint32_t> show_notification(Bus& bus, ServiceOwner& owner, const ShowRequest& request,
                                        const std::vector<std::string>& actions, bool reply_field,
                                        std::uint32_t replaces_id)
{
    auto call = notify_call(owner, request, actions, reply_field, replaces_id);
    if (!call) return std::unexpected(call.error());
    return notification_id_in(owner, call_method(bus, call->get(), from_service_owner(owner)));
}

// Like show_notification, but returns before the reply arrives. The owner is const here, so
// nothing is pinned until the reply goes through notification_id_in.
Result<std::unique_ptr<PendingCall>> send_notify(Bus& bus, const ServiceOwner& owner, const ShowRequest& request,
                                                 const std::vector<std::string>& actions, bool reply_field,
                                                 std::uint32_t replaces_id)
{
    auto call = notify_call(owner, request, actions, reply_field, replaces_id);
    if (!call) return std::unexpected(call.error());
    return PendingCall::send(bus, call->get(), from_service_owner(owner));
}

// Takes the reply as a Result so that a failed call passes straight through with its own error and
// leaves the owner unpinned.
Result<std::uint32_t> notification_id_in(ServiceOwner& owner, Result<MessageHandle> reply)
{
    if (!reply) return std::unexpected(reply.error());
    // get_basic writes whatever type it finds into the pointer, so the reply must be known to hold
    // one uint32 before it is read.
    if (auto typed = expect_signature(reply->get(), "u"); !typed) return std::unexpected(typed.error());
    dbus_uint32_t id = 0;
    DBusMessageIter iter;
    dbus_message_iter_init(reply->get(), &iter);
    dbus_message_iter_get_basic(&iter, &id);
    // Pinning comes last, so an error or a reply of the wrong type never ties the bridge to its
    // sender.
    owner.pin(sender_of(reply->get()));
    return id;
}

// Waits for the server's answer but ignores it, as there is no one to tell. run() relies on the
// wait, since it returns straight afterwards. With no usable owner nothing is sent.
void close_notification(Bus& bus, const ServiceOwner& owner, std::uint32_t notification_id)
{
    auto call = close_call(owner, notification_id);
    if (!call) return;
    [[maybe_unused]] auto ignored = call_method(bus, call->get(), from_service_owner(owner));
}

// For callers that must not block on a slow server; the reply, and any error in it, goes unread.
void close_notification_without_waiting(Bus& bus, const ServiceOwner& owner, std::uint32_t notification_id)
{
    auto call = close_call(owner, notification_id);
    if (!call) return;
    [[maybe_unused]] auto ignored = send_without_waiting(bus, call->get());
}

}  // namespace bridge
