// Which connection speaks for the notification service: the one owner
// tracker of a run. main() creates it; the server's signal listener starts
// it watching the bus daemon's owner changes and asks the daemon who owns
// the name; the calls to the service and the listener believe only the
// owner it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus.h"

namespace bridge {

// Until the notification is shown it is the connection that the bus daemon
// last named as the owner of the service's name. From the Notify reply on
// it is the connection that answered, for good: a later owner of the name
// did not show our notification, and may reuse its id for another one.
class ServiceOwner {
public:
    [[nodiscard]] bool is(const char* sender) const { return sender && owner_ && *owner_ == sender; }
    [[nodiscard]] const std::optional<std::string>& current() const { return owner_; }
    // The daemon's answer to GetNameOwner; none when the name has no owner.
    void set(std::optional<std::string> owner);
    // A NameOwnerChanged for the name. Once pinned, the owner stays: it
    // showed the notification, and it alone can close it. When the name
    // moves on, the notification is to be closed; the owner may still be
    // on the bus, with our popup on screen.
    void change(const char* old_owner, const char* new_owner);
    void pin(std::string shown_by);
    [[nodiscard]] bool pinned() const { return pinned_; }
    // The connection that showed the notification has lost the name.
    [[nodiscard]] bool lost_name() const { return lost_name_; }

    // Registers the owner-change rule with the bus daemon and takes in
    // every NameOwnerChanged for the name from then on. Once is enough.
    Result<> watch(Bus& bus);

    // Asks the bus daemon who owns the name. The owner is whatever comes
    // first: the reply to GetNameOwner or a NameOwnerChanged for the name.
    // Waiting for the reply alone would let it overrule a change that
    // reached us before it. An error reply, for instance when the name has
    // no owner, leaves no owner: no signal is kept until the daemon names
    // one. Only a lost connection fails.
    Result<> learn(Bus& bus);

private:
    void take_owner_change(DBusMessage* message);

    std::optional<std::string> owner_;
    bool pinned_ = false;
    bool lost_name_ = false;
    std::uint64_t changes_ = 0;
    Bus::Listening listening_;
};

// A reply to a call to the notification service counts when it comes from
// the owner, as it was when the call went out or as it is now; the bus
// daemon itself may answer with an error (no owner, owner gone).
ReplyCheck from_service_owner(const ServiceOwner& owner);

// Calls a method of the bus daemon with one string argument; believes only
// the daemon.
Result<MessageHandle> call_daemon(Bus& bus, const char* member, const char* argument,
                                  const std::function<bool()>& stop = {});

// The unique name in the bus daemon's answer to GetNameOwner; none when the
// answer is not one string.
std::optional<std::string> owner_in_reply(DBusMessage* reply);

}  // namespace bridge
