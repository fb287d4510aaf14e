// Owning handles over sd-bus objects and the one way the bridge calls a
// method. Every sd-bus object has exactly one owner here: a message the
// bridge creates is adopted, a message it keeps beyond a callback is
// referenced anew.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "error.h"

namespace bridge {

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusHandle = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessageHandle = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotHandle = std::unique_ptr<sd_bus_slot, SlotUnref>;

inline MessageHandle keep(sd_bus_message* borrowed) { return MessageHandle(sd_bus_message_ref(borrowed)); }

// sd-bus reads 0 as "the default", which is 25 seconds; this means none.
inline constexpr std::uint64_t no_timeout = UINT64_MAX;

// An sd_bus_error that frees what it holds.
class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }

    sd_bus_error* get() { return &error_; }

    // "name: message", or "name: no details" when the error carries no
    // message; an operating-system error when no D-Bus error was set.
    [[nodiscard]] Error describe(int result) const;

private:
    sd_bus_error error_{};
};

// Whether a reply to a call is believed. Any connection on the bus can send
// a method return or an error carrying any serial, so a reply counts only
// when it comes from the connection the call went to.
using ReplyCheck = std::function<bool(sd_bus_message* reply)>;

inline constexpr const char* bus_daemon_name = "org.freedesktop.DBus";

// Only the bus daemon itself can send as org.freedesktop.DBus.
bool from_bus_daemon(sd_bus_message* reply);

// Sends a method call under a serial that no other connection can predict
// and waits for the reply that `believe` accepts, however long that takes.
// Replies from anyone else are dropped and the wait goes on. Everything
// else that arrives meanwhile is dispatched at once to the connection's
// filters, which keep or drop it as they do while the bridge waits for the
// outcome, so nothing piles up however much others send.
//
// `stop`, when given, is asked before each message: once it holds, the wait
// ends with an empty handle. An error reply, a lost connection or a failure
// to send is an Error.
Result<MessageHandle> call_method(sd_bus* bus, sd_bus_message* method_call, const ReplyCheck& believe,
                                  const std::function<bool()>& stop = {});

// Fails unless the message body has exactly this D-Bus signature.
Result<> expect_signature(sd_bus_message* message, const char* signature);

// Builds a method call with no header flag set: a reply is expected and the
// destination may be started on demand.
Result<MessageHandle> new_method_call(sd_bus* bus, const char* destination, const char* path,
                                      const char* interface, const char* member);

}  // namespace bridge
