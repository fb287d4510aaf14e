// Notify's arguments as the bridge marshals them, read back with libdbus.
#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "notification_service.h"
#include "request_members.h"

namespace bridge {
namespace {

// Each alternative is one D-Bus type: STRING, BYTE, INT32, BOOLEAN.
using HintValue = std::variant<std::string, std::uint8_t, std::int32_t, bool>;
using Hints = std::vector<std::pair<std::string, HintValue>>;

// What read_back() found in one call. The defaults 1 and -2 are values that no test here expects
// in these fields, so a field left unfilled cannot pass for a correct one.
struct NotifyArgs {
    std::string app_name;
    std::uint32_t replaces_id = 1;
    std::string app_icon, summary, body;
    std::vector<std::string> actions;
    // A list and not a map, so that comparing it also checks the order of the hints and would show
    // a key sent twice.
    Hints hints;
    std::int32_t expire_timeout = -2;
};

// Takes the string under the iterator and steps past it. A value of another type is recorded as a
// test failure and read as empty, but the iterator still moves on, so the arguments after it are
// read from their own places.
std::string read_string(DBusMessageIter* iter)
{
    EXPECT_EQ(dbus_message_iter_get_arg_type(iter), DBUS_TYPE_STRING);
    // libdbus hands out a pointer into the message, not a copy; the std::string returned is what
    // outlives the message.
    const char* text = "";
    if (dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(iter, &text);
    dbus_message_iter_next(iter);
    return text;
}

// Reads a Notify call back after a trip through the wire form, so that
// libdbus checks what was appended as a receiver would.
NotifyArgs read_back(DBusMessage* built)
{
    // A message that was never sent has serial 0, which is not valid on the wire, so reading it
    // back would fail without this.
    dbus_message_set_serial(built, 1);
    char* wire = nullptr;
    int length = 0;
    EXPECT_TRUE(dbus_message_marshal(built, &wire, &length));
    DBusError error;
    dbus_error_init(&error);
    const MessageHandle call(dbus_message_demarshal(wire, length, &error));
    // The demarshalled message has its own copy of the bytes, so the wire buffer can go at once.
    // It came from libdbus and has to be released with dbus_free.
    dbus_free(wire);
    EXPECT_TRUE(call) << (error.message ? error.message : "");
    // Only after the expectation above, which still prints the message text that this releases.
    dbus_error_free(&error);
    NotifyArgs args;
    // The failure is already recorded; returning the defaults keeps the iterator code below from
    // working on a null message.
    if (!call) return args;
    // The reads below follow this signature one by one, so a change in the argument order has to
    // be made in both places. It is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_STREQ(dbus_message_get_signature(call.get()), "susssasa{sv}i");

    DBusMessageIter iter, list, entry, value;
    dbus_message_iter_init(call.get(), &iter);
    args.app_name = read_string(&iter);
    dbus_message_iter_get_basic(&iter, &args.replaces_id);
    dbus_message_iter_next(&iter);
    args.app_icon = read_string(&iter);
    args.summary = read_string(&iter);
    args.body = read_string(&iter);
    // Recursing leaves the outer iterator on the array itself, which is why it is stepped on
    // separately once the elements are read.
    dbus_message_iter_recurse(&iter, &list);
    while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING) args.actions.push_back(read_string(&list));
    dbus_message_iter_next(&iter);
    dbus_message_iter_recurse(&iter, &list);
    for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&list)) {
        // A hint is a dict entry holding a key and a variant: one iterator goes into the entry
        // and, after the key, another goes into the variant to see the real type.
        dbus_message_iter_recurse(&list, &entry);
        std::string key = read_string(&entry);
        dbus_message_iter_recurse(&entry, &value);
        if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BYTE) {
            // libdbus writes as many bytes as the D-Bus type has, so each branch reads into a
            // variable of exactly that width.
            std::uint8_t byte = 0;
            dbus_message_iter_get_basic(&value, &byte);
            args.hints.emplace_back(std::move(key), byte);
        } else if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_INT32) {
            dbus_int32_t number = 0;
            dbus_message_iter_get_basic(&value, &number);
            args.hints.emplace_back(std::move(key), std::int32_t{number});
        } else if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BOOLEAN) {
            // A D-Bus BOOLEAN is read as 32 bits; reading it straight into a C++ bool would write
            // past it.
            dbus_bool_t flag = FALSE;
            dbus_message_iter_get_basic(&value, &flag);
            args.hints.emplace_back(std::move(key), flag != FALSE);
        } else {
            // Also taken for a type that HintValue does not know: read_string then records a
            // failure, so an unexpected hint type does not go unnoticed.
            args.hints.emplace_back(std::move(key), read_string(&value));
        }
    }
    dbus_message_iter_next(&iter);
    dbus_message_iter_get_basic(&iter, &args.expire_timeout);
    return args;
}

// An empty Notify call. Each case needs its own, because arguments are appended to the message and
// would pile up in a shared one.
MessageHandle new_notify()
{
    return MessageHandle(dbus_message_new_method_call(notifications_name, notifications_path,
                                                      notifications_interface, "Notify"));
}

// The smallest request the tests start from; they change single members of it, so any difference
// in the call comes from that change.
ShowRequest base_request()
{
    return ShowRequest{.title = "T", .body = "B", .actions = {"A"}};
}

// A name or icon that is absent is replaced by a default, while one given as an empty string is
// sent empty. The two hints appear only if their member is set, and urgency travels as one byte:
// low 0, normal 1, critical 2.
TEST(NotifyArgs, CarryTheRequestsIdentityOnlyWhereItIsGiven)
{
    const std::string entry = "org.example.App";
    struct Case {
        const char* what;
        ShowRequest request;
        std::string app_name, app_icon;
        Hints hints;
    };
    // Applies the change to a fresh copy, so no case sees what another one set.
    const auto with = [](auto change) {
        ShowRequest request = base_request();
        change(request);
        return request;
    };
    const Case cases[] = {
        {"nothing given", base_request(), "Velmora", "tavix-desktop", {}},
        {"name and icon", with([](ShowRequest& r) { r.app_name = "Mail"; r.app_icon = "mail-unread"; }), "Mail",
         "mail-unread", {}},
        {"empty name and icon", with([](ShowRequest& r) { r.app_name = ""; r.app_icon = ""; }), "", "", {}},
        {"desktop entry", with([&](ShowRequest& r) { r.desktop_entry = entry; }), "Velmora", "tavix-desktop",
         {{"desktop-entry", entry}}},
        {"urgency", with([](ShowRequest& r) { r.urgency = Urgency::critical; }), "Velmora", "tavix-desktop",
         {{"urgency", std::uint8_t{2}}}},
        {"low urgency", with([](ShowRequest& r) { r.urgency = Urgency::low; }), "Velmora", "tavix-desktop",
         {{"urgency", std::uint8_t{0}}}},
        {"both hints, urgency given first", with([&](ShowRequest& r) {
             // Urgency is assigned before the desktop entry, yet the expected list has it second:
             // the order of the hints does not depend on the order of assignment.
             r.urgency = Urgency::normal;
             r.desktop_entry = entry;
         }),
         "Velmora", "tavix-desktop", {{"desktop-entry", entry}, {"urgency", std::uint8_t{1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto call = new_notify();
        // The same list is passed in and compared below, so this checks that the strings arrive
        // unchanged, not how the labels were turned into keys.
        const std::vector<std::string> actions = notification_actions(c.request.actions);
        // An ASSERT, since a message whose arguments were not all appended is not worth reading
        // back.
        ASSERT_TRUE(append_notify_args(call.get(), c.request, actions));
        const NotifyArgs args = read_back(call.get());
        EXPECT_EQ(args.app_name, c.app_name);
        // No id to replace was passed and no timeout was set; both then go out as 0.
        EXPECT_EQ(args.replaces_id, 0u);
        EXPECT_EQ(args.app_icon, c.app_icon);
        EXPECT_EQ(args.summary, "T");
        EXPECT_EQ(args.body, "B");
        EXPECT_EQ(args.actions, actions);
        EXPECT_EQ(args.hints, c.hints);
        EXPECT_EQ(args.expire_timeout, 0);
    }
}

// One case for each optional member that becomes a hint, and for those that must not become one.
// The whole list is compared, so a stray extra hint fails a case as surely as a missing one.
TEST(NotifyArgs, CarryEachMemberAsItsHintWithItsType)
{
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*set)(ShowRequest&);
        Hints hints;
    };
    // An image already given as a URI is not escaped again: its %20 stays and does not become
    // %2520. Only a bare path gets the file scheme and the escapes, and a sound file stays a path,
    // space included.
    const Case cases[] = {
        {"progress as INT32", [](ShowRequest& r) { r.progress = 0; }, {{"value", std::int32_t{0}}}},
        {"full progress", [](ShowRequest& r) { r.progress = 100; }, {{"value", std::int32_t{100}}}},
        {"image URI as given", [](ShowRequest& r) { r.image = "file:///a%20b.png"; },
         {{"image-path", std::string("file:///a%20b.png")}}},
        {"image path made a URI", [](ShowRequest& r) { r.image = "/home/me/pictures/cat.png"; },
         {{"image-path", std::string("file:///home/me/pictures/cat.png")}}},
        // Everything but the unreserved characters and the slash is escaped,
        // byte by byte, in uppercase hex.
        {"image path with reserved and non-ASCII bytes",
         [](ShowRequest& r) { r.image = "/tmp/a b#c?d%e&f+g;h:i@j~k_l-m.n/\xc3\xa9"; },
         {{"image-path", std::string("file:///tmp/a%20b%23c%3Fd%25e%26f%2Bg%3Bh%3Ai%40j~k_l-m.n/%C3%A9")}}},
        {"sound name", [](ShowRequest& r) { r.sound = "message-new-instant"; },
         {{"sound-name", std::string("message-new-instant")}}},
        {"sound file as a path", [](ShowRequest& r) { r.sound_file = "/usr/share/sounds/a b.oga"; },
         {{"sound-file", std::string("/usr/share/sounds/a b.oga")}}},
        {"silent", [](ShowRequest& r) { r.silent = true; }, {{"suppress-sound", true}}},
        {"category", [](ShowRequest& r) { r.category = "im.received"; }, {{"category", std::string("im.received")}}},
        {"transient", [](ShowRequest& r) { r.transient = true; }, {{"transient", true}}},
        {"resident", [](ShowRequest& r) { r.resident = true; }, {{"resident", true}}},
        {"false booleans send nothing", [](ShowRequest& r) { r.silent = r.transient = r.resident = false; }, {}},
        {"timeout and plain mode are no hints",
         [](ShowRequest& r) {
             // These two affect other things than the hints, so the expected list is empty
             // although both are set.
             r.timeout_ms = 5000;
             r.without_actions = WithoutActions::show;
         },
         {}},
        {"every hint, in member order",
         [](ShowRequest& r) {
             // The members are set in the reverse of the expected order, so the order on the wire
             // can only come from the marshalling code.
             r.resident = r.transient = r.silent = true;
             r.category = "transfer";
             r.sound_file = "/s.oga";
             r.sound = "bell";
             r.image = "/i.png";
             r.progress = 42;
             r.urgency = Urgency::low;
             r.desktop_entry = "mail";
         },
         {{"desktop-entry", std::string("mail")},
          {"urgency", std::uint8_t{0}},
          {"value", std::int32_t{42}},
          {"image-path", std::string("file:///i.png")},
          {"sound-name", std::string("bell")},
          {"sound-file", std::string("/s.oga")},
          {"suppress-sound", true},
          {"category", std::string("transfer")},
          {"transient", true},
          {"resident", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShowRequest request = base_request();
        c.set(request);
        const auto call = new_notify();
        ASSERT_TRUE(append_notify_args(call.get(), request, notification_actions(request.actions)));
        EXPECT_EQ(read_back(call.get()).hints, c.hints);
    }
}

// The member table says how each member travels; the hints that Notify
// carries for a request that gives every member are those it names, in
// its order, with its D-Bus types.
TEST(NotifyArgs, CarryTheHintsTheMemberTableNames)
{
    // Gives a value to each optional member, because one left out would send no hint and the two
    // lists would differ. A new member that travels as a hint has to be set here too.
    ShowRequest request{.title = "T", .body = "B", .actions = {"A"}, .app_name = "n", .app_icon = "i",
                        .desktop_entry = "d", .urgency = Urgency::low, .activation_token = true,
                        .reply = ReplyRequest{"R", "P", "S"}, .progress = 1, .image = "/i", .sound = "s",
                        .sound_file = "/s", .silent = true, .category = "c", .transient = true, .resident = true,
                        .timeout_ms = 1, .without_actions = WithoutActions::show};
    // Pairs of hint key and D-Bus type signature, taken from the tables; compared at the end with
    // the pairs read from the message.
    std::vector<std::pair<std::string, std::string>> named;
    const auto add_hint = [&](const auto& row) {
        if (row.carried.via == Via::hint) named.emplace_back(row.carried.key, row.carried.dbus_type);
    };
    for (const auto& row : request_members) {
        add_hint(row);
        // The reply's own members are listed in a second table. Their hints are expected where the
        // reply stands in the main table, not at the end.
        if (row.value.shape == Shape::reply)
            for (const auto& reply_row : reply_members) add_hint(reply_row);
    }
    const auto call = new_notify();
    ASSERT_TRUE(append_notify_args(call.get(), request, notification_actions(request.actions, request.reply), true));
    std::vector<std::pair<std::string, std::string>> carried;
    for (const auto& [key, value] : read_back(call.get()).hints) {
        // Looked up by the variant's index, so it must keep the order of HintValue: a byte has
        // index 1 and gives "y". Reordering one without the other would report wrong types.
        constexpr const char* types[] = {"s", "y", "i", "b"};  // HintValue's alternatives
        carried.emplace_back(key, types[value.index()]);
    }
    EXPECT_EQ(carried, named);
}

// Covers the ends of both ranges: the timeout goes up to the largest INT32 and the id up to the
// largest UINT32, and both must arrive unchanged. An absent timeout is sent as 0, while -1 is sent
// as itself.
TEST(NotifyArgs, ReplaceAnIdAndExpireAsAsked)
{
    struct Case {
        std::optional<std::int64_t> timeout_ms;
        std::uint32_t replaces_id;
        std::int32_t expire_timeout;
    };
    for (const Case c : {Case{std::nullopt, 0, 0}, Case{-1, 0, -1}, Case{1, 7, 1},
                         Case{2147483647, 4294967295u, 2147483647}}) {
        ShowRequest request = base_request();
        request.timeout_ms = c.timeout_ms;
        const auto call = new_notify();
        // An empty list of actions must still be sent as an array, or the signature check in
        // read_back would fail.
        ASSERT_TRUE(append_notify_args(call.get(), request, {}, false, c.replaces_id));
        const NotifyArgs args = read_back(call.get());
        EXPECT_EQ(args.replaces_id, c.replaces_id);
        EXPECT_EQ(args.expire_timeout, c.expire_timeout);
        EXPECT_TRUE(args.actions.empty());
    }
}

TEST(NotifyArgs, SendNoncharactersAsGiven)
{
    // U+FFFF, U+FDD0 and U+10FFFF are valid in D-Bus strings.
    const std::string text = "a\xef\xbf\xbf" "b\xef\xb7\x90" "c\xf4\x8f\xbf\xbf";
    ShowRequest request = base_request();
    // The same text goes into the title, the body, the name, a hint and a label, so each way into
    // the message is tried.
    request.title = request.body = text;
    request.app_name = request.desktop_entry = text;
    const auto call = new_notify();
    ASSERT_TRUE(append_notify_args(call.get(), request, notification_actions({text})));
    const NotifyArgs args = read_back(call.get());
    EXPECT_EQ(args.summary, text);
    EXPECT_EQ(args.body, text);
    EXPECT_EQ(args.app_name, text);
    // The label is the last string of the list, after the key that belongs to it.
    EXPECT_EQ(args.actions.back(), text);
    // An ASSERT because the next line indexes the first hint.
    ASSERT_EQ(args.hints.size(), 1u);
    EXPECT_EQ(std::get<std::string>(args.hints[0].second), text);
}

// Each text must be refused with one of two messages, wherever in the request it stands. libdbus
// prints a warning when it is handed an invalid string, so an empty standard error shows that the
// text was stopped before it got there.
TEST(NotifyArgs, FailWithoutAWordFromLibdbusOnTextsAStringCannotCarry)
{
    struct Case {
        const char* what;
        void (*spoil)(ShowRequest&, const std::string&);
        std::string text;
        const char* message;
    };
    const char* nul = "a notification text holds a NUL character, which a D-Bus string cannot carry";
    const char* utf8 = "a notification text is not valid UTF-8";
    // Texts with a NUL are built with an explicit length; from the bare literal, "a\0b" would end
    // after the a and the case would test a valid text.
    const Case cases[] = {
        {"NUL in the title", [](ShowRequest& r, const std::string& t) { r.title = t; }, std::string("a\0b", 3), nul},
        {"NUL in the desktop entry", [](ShowRequest& r, const std::string& t) { r.desktop_entry = t; },
         std::string("\0", 1), nul},
        {"a lone surrogate in the body", [](ShowRequest& r, const std::string& t) { r.body = t; }, "\xed\xa0\x80", utf8},
        {"an overlong form in the app name", [](ShowRequest& r, const std::string& t) { r.app_name = t; }, "\xc0\xaf",
         utf8},
        {"a cut sequence in the icon", [](ShowRequest& r, const std::string& t) { r.app_icon = t; }, "x\xe2\x82", utf8},
        {"past U+10FFFF in the desktop entry", [](ShowRequest& r, const std::string& t) { r.desktop_entry = t; },
         "\xf4\x90\x80\x80", utf8},
        {"invalid in a label", [](ShowRequest& r, const std::string& t) { r.actions = {"A", t}; }, "\xff", utf8},
        {"invalid in the reply's placeholder",
         [](ShowRequest& r, const std::string& t) { r.reply = ReplyRequest{"R", t}; }, "\xff", utf8},
        {"NUL in the reply's submit text",
         [](ShowRequest& r, const std::string& t) { r.reply = ReplyRequest{"R", {}, t}; }, std::string("\0", 1), nul},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShowRequest request = base_request();
        c.spoil(request, c.text);
        const auto call = new_notify();
        testing::internal::CaptureStderr();
        const auto appended =
            append_notify_args(call.get(), request, notification_actions(request.actions, request.reply), true);
        // Ends the capture before the ASSERT below can leave the test, so that no capture is still
        // open when another is started.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace bridge
