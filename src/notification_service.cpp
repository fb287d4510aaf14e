#include "notification_service.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol.h"

namespace bridge {
namespace {

Result<MessageHandle> new_service_call(const char* member, const char* destination = notifications_name)
{
    return new_method_call(destination, notifications_path, notifications_interface, member);
}

std::string sender_of(DBusMessage* message)
{
    const char* sender = dbus_message_get_sender(message);
    return sender ? sender : "";
}

struct Listed {
    bool actions = false;
    bool inline_reply = false;
};

// Looks for "actions" and "inline-reply" in a reply whose body is one list
// of strings. Walking
// the list with libdbus's iterators costs hundreds of instructions a string;
// the reply's wire form, which libdbus checked as it read the message, is
// scanned here instead, in one pass: a list of any length costs time in
// proportion to its bytes. The reply is released as soon as it is copied.
Listed listed_capabilities(MessageHandle reply)
{
    char* raw = nullptr;
    int length = 0;
    Listed listed;
    if (!dbus_message_marshal(reply.get(), &raw, &length)) return listed;
    reply.reset();
    const std::unique_ptr<char, decltype(&dbus_free)> owned(raw, &dbus_free);
    const auto* wire = reinterpret_cast<const unsigned char*>(raw);
    const auto size = static_cast<std::size_t>(length);
    const bool little_endian = size > 0 && wire[0] == 'l';
    const auto u32_at = [&](std::size_t at) -> std::optional<std::uint32_t> {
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
    if (!fields_length) return listed;
    const std::size_t body = (16 + std::size_t{*fields_length} + 7) & ~std::size_t{7};
    const auto list_length = u32_at(body);
    if (!list_length || size - body - 4 < *list_length) return listed;
    const std::size_t end = body + 4 + *list_length;
    const auto is = [&](std::size_t at, std::uint32_t entry, std::string_view wanted) {
        return entry == wanted.size() && std::memcmp(wire + at, wanted.data(), wanted.size()) == 0;
    };
    Listed found;
    for (std::size_t at = body + 4; at < end;) {
        at = align4(at);
        const auto entry_length = u32_at(at);
        if (!entry_length || end - at - 4 < std::size_t{*entry_length} + 1) return found;
        at += 4;
        found.actions = found.actions || is(at, *entry_length, "actions");
        found.inline_reply = found.inline_reply || is(at, *entry_length, reply_action_key);
        if (found.actions && found.inline_reply) return found;
        at += std::size_t{*entry_length} + 1;
    }
    return found;
}

Availability<Capabilities> ask_capabilities(Bus& bus, const ReplyCheck& believe)
{
    const auto unavailable = std::unexpected(NotAvailable{reason::capabilities_unavailable});
    auto call = new_service_call("GetCapabilities");
    if (!call) return unavailable;
    auto reply = call_method(bus, call->get(), believe);
    if (!reply || !expect_signature(reply->get(), "as")) return unavailable;
    Capabilities capabilities{.answered_by = sender_of(reply->get())};
    const Listed listed = listed_capabilities(std::move(*reply));
    capabilities.actions = listed.actions;
    capabilities.inline_reply = listed.inline_reply;
    return capabilities;
}

// The "hints" dictionary: the request's desktop entry and urgency, then,
// for a server with a reply field, the reply's placeholder and submit texts,
// in that order, each only when the request gives it.
Result<> append_hints(DBusMessageIter* args, const ShowRequest& request, bool reply_field)
{
    DBusMessageIter hints, entry, value;
    if (!dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{sv}", &hints))
        return std::unexpected(out_of_memory());
    const auto add = [&](const char* key, const char* value_signature, auto&& append_value) -> Result<> {
        if (!dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
            !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
            !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, value_signature, &value))
            return std::unexpected(out_of_memory());
        if (auto appended = append_value(&value); !appended) {
            dbus_message_iter_abandon_container(&entry, &value);
            dbus_message_iter_abandon_container(&hints, &entry);
            return appended;
        }
        if (!dbus_message_iter_close_container(&entry, &value) || !dbus_message_iter_close_container(&hints, &entry))
            return std::unexpected(out_of_memory());
        return {};
    };
    Result<> added;
    if (request.desktop_entry)
        added = add("desktop-entry", "s", [&](DBusMessageIter* v) { return append_string(v, *request.desktop_entry); });
    if (added && request.urgency)
        added = add("urgency", "y", [&](DBusMessageIter* v) -> Result<> {
            const auto byte = static_cast<unsigned char>(*request.urgency);
            if (!dbus_message_iter_append_basic(v, DBUS_TYPE_BYTE, &byte)) return std::unexpected(out_of_memory());
            return {};
        });
    const auto add_text = [&](const char* key, const std::optional<std::string>& text) {
        if (added && text) added = add(key, "s", [&](DBusMessageIter* v) { return append_string(v, *text); });
    };
    if (reply_field && request.reply) {
        add_text("x-kde-reply-placeholder-text", request.reply->placeholder);
        add_text("x-kde-reply-submit-button-text", request.reply->submit);
    }
    if (!added) {
        dbus_message_iter_abandon_container(args, &hints);
        return added;
    }
    if (!dbus_message_iter_close_container(args, &hints)) return std::unexpected(out_of_memory());
    return {};
}

}  // namespace

Result<> append_notify_args(DBusMessage* call, const ShowRequest& request, const std::vector<std::string>& actions,
                            bool reply_field)
{
    DBusMessageIter args, list;
    dbus_message_iter_init_append(call, &args);
    const dbus_uint32_t replaces_id = 0;
    const dbus_int32_t expire_timeout = 0;
    const std::string app_name = request.app_name.value_or(std::string(default_app_name));
    const std::string app_icon = request.app_icon.value_or(std::string(default_app_icon));
    if (auto r = append_string(&args, app_name); !r) return r;
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces_id)) return std::unexpected(out_of_memory());
    for (const std::string* text : {&app_icon, &request.title, &request.body})
        if (auto r = append_string(&args, *text); !r) return r;
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &list)) return std::unexpected(out_of_memory());
    for (const auto& entry : actions)
        if (auto r = append_string(&list, entry); !r) {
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
    if (auto reply = call_daemon(bus, "GetNameOwner", notifications_name); reply)
        owner.set(owner_in_reply(reply->get()));
    if (owner.is(answered_by.c_str())) return first;
    return ask_capabilities(bus, from_service_owner(owner));
}

Availability<> confirm_capabilities(Bus& bus, const ServiceOwner& owner, Capabilities& capabilities)
{
    if (owner.is(capabilities.answered_by.c_str())) return {};
    auto again = ask_capabilities(bus, from_service_owner(owner));
    if (!again) return std::unexpected(again.error());
    if (!again->actions) return std::unexpected(NotAvailable{reason::actions_unsupported});
    capabilities = std::move(*again);
    return {};
}

Result<std::uint32_t> show_notification(Bus& bus, ServiceOwner& owner, const ShowRequest& request,
                                        const std::vector<std::string>& actions, bool reply_field)
{
    auto call = new_service_call("Notify");
    if (!call) return std::unexpected(call.error());
    if (auto appended = append_notify_args(call->get(), request, actions, reply_field); !appended)
        return std::unexpected(std::move(appended.error()));

    auto reply = call_method(bus, call->get(), from_service_owner(owner));
    if (!reply) return std::unexpected(reply.error());
    if (auto typed = expect_signature(reply->get(), "u"); !typed) return std::unexpected(typed.error());
    dbus_uint32_t id = 0;
    DBusMessageIter iter;
    dbus_message_iter_init(reply->get(), &iter);
    dbus_message_iter_get_basic(&iter, &id);
    owner.pin(sender_of(reply->get()));
    return id;
}

void close_notification(Bus& bus, const ServiceOwner& owner, std::uint32_t notification_id)
{
    if (!owner.current() || !dbus_validate_bus_name(owner.current()->c_str(), nullptr)) return;
    auto call = new_service_call("CloseNotification", owner.current()->c_str());
    const dbus_uint32_t id = notification_id;
    if (!call || !dbus_message_append_args(call->get(), DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) return;
    [[maybe_unused]] auto ignored = call_method(bus, call->get(), from_service_owner(owner));
}

}  // namespace bridge
