#include "event_loop.h"

#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <random>

#include "notification_service.h"
#include "portal_notification.h"

namespace bridge {
namespace {

std::minstd_rand seeded_generator()
{
    unsigned seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        seed = static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(::getpid());
    }
    return std::minstd_rand(seed);
}

// An update line waiting for its turn: its text, or none when it is not
// UTF-8 (it is refused in its turn).
using UpdateLine = std::optional<std::string>;

// An update whose call (Notify, or the portal's AddNotification) is on its
// way, and the request as it will stand once it has been carried out.
struct PendingUpdate {
    std::unique_ptr<PendingCall> call;
    ShowRequest next;
};

using Clock = std::chrono::steady_clock;

class EventLoop {
public:
    explicit EventLoop(const LoopInputs& in) : in_(in), request_(in.request), id_(in.notification_id)
    {
        if (in_.portal) start_timer();
    }

    Result<> run()
    {
        // The last turn handled something, or lines may wait in the reader
        // already: look again without sleeping.
        bool busy = true;
        for (;;) {
            wake_up(busy);
            auto finished = settling_ ? settle(busy) : serve(busy);
            if (finished) return std::move(*finished);
        }
    }

private:
    // One turn of the wait: the update's answer and the tokens, which take
    // no turn from anyone, then one item from the three positions.
    std::optional<Result<>> serve(bool& busy)
    {
        busy = false;
        if (auto finished = take_update_answer(busy)) return finished;
        if (in_.portal) return serve_portal(busy);
        take_tokens();
        const int start = draw_(random_);
        bool had_item = false;
        for (int k = 0; k < 3 && !had_item; ++k) {
            std::optional<Result<>> finished;
            switch ((start + k) % 3) {
            case 0: finished = ask_server(SignalMember::action_invoked, had_item); break;
            case 1: finished = ask_server(SignalMember::notification_closed, had_item); break;
            default: finished = ask_input(had_item); break;
            }
            if (finished) return finished;
        }
        busy = busy || had_item;
        return std::nullopt;
    }

    // The same turn for a notification shown through the portal: its
    // presses, the command lines and the bridge's own timer.
    std::optional<Result<>> serve_portal(bool& busy)
    {
        const int start = draw_(random_);
        bool had_item = false;
        for (int k = 0; k < 3 && !had_item; ++k) {
            std::optional<Result<>> finished;
            switch ((start + k) % 3) {
            case 0: finished = ask_portal(had_item); break;
            case 1: finished = ask_timer(had_item); break;
            default: finished = ask_input(had_item); break;
            }
            if (finished) return finished;
        }
        busy = busy || had_item;
        return std::nullopt;
    }

    ServerSignals& server_signals() const { return *in_.signals; }
    ServiceOwner& service_owner() const { return *in_.owner; }

    // Hands out what libdbus has read already (a synchronous call may have
    // read past its reply), then reads and writes what the socket allows:
    // without waiting when something is ready to be handled, else until
    // standard input or the bus wakes the loop. Reading the socket on every
    // turn keeps the server's signals moving however fast command lines
    // come. A hang-up or an error on the socket ends the connection once
    // what arrived before it is read, and the server's streams report their
    // end.
    void wake_up(bool busy)
    {
        const bool handed_out = in_.bus.hand_out_read();
        const bool queued = in_.portal ? !in_.portal->signals.empty() : !server_signals().empty();
        const bool ready = busy || handed_out || queued || (pending_ && pending_->call->answered());
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (!in_.input.at_end()) fds[count++] = {in_.input.fd(), POLLIN, 0};
        int bus_fd = -1;
        if (in_.bus.connected() && dbus_connection_get_unix_fd(in_.bus.get(), &bus_fd)) {
            const bool sending = dbus_connection_has_messages_to_send(in_.bus.get());
            fds[count++] = {bus_fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        } else {
            bus_fd = -1;
        }
        int timeout = ready ? 0 : -1;
        if (deadline_ && !ready) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        if (count == 0 && timeout < 0) return;
        // EINTR and the like only lead to another look at the sources.
        if (::poll(fds.data(), count, timeout) <= 0 || bus_fd < 0) return;
        const short revents = fds[count - 1].revents;
        if (revents != 0) in_.bus.exchange((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
    }

    // A token is no outcome: the tokens at the head of the queue are taken
    // before every draw, so that they never take a turn from the parent.
    // Only the last one for our notification counts, and only until the
    // press that it came with.
    void take_tokens()
    {
        ServerSignals& signals = server_signals();
        while (!signals.empty() && signals.front().member == SignalMember::activation_token) {
            const KeptSignal kept = signals.take();
            if (kept.signal->notification_id == kept.arrived_for.value_or(id_))
                activation_token_ = kept.signal->activation_token;
        }
    }

    // Whether a signal that answers at this position waits in the queue. A
    // reply answers where an action does: it is the user's answer too.
    bool holds(SignalMember position) const
    {
        const ServerSignals& signals = server_signals();
        if (position == SignalMember::action_invoked)
            return signals.holds(SignalMember::action_invoked) || signals.holds(SignalMember::notification_replied);
        return signals.holds(position);
    }

    // The draw reached the position of one of the server's two members. The
    // queue's head answers there when it is of that member, or when a
    // signal of that member waits behind it: the server's signals are taken
    // in the order the server sent them, so a button press followed by the
    // server's closure is never reported as a mere closure, and the odds
    // between the server and the parent stay those of the draw. Once the
    // server has lost the service's name, what it sent before still comes
    // first, at either position. With the queue empty, the end of the
    // connection ends the member's stream; a server that lost the name is
    // asked to close our notification (it may still show it), and that
    // reads as closed.
    std::optional<Result<>> ask_server(SignalMember position, bool& had_item)
    {
        ServerSignals& signals = server_signals();
        if (!signals.empty() && (holds(position) || service_owner().lost_name())) {
            had_item = true;
            return handle(signals.take());
        }
        if (!in_.bus.connected()) {
            had_item = true;
            return std::unexpected(connection_lost(position == SignalMember::action_invoked
                                                       ? "notification action stream ended"
                                                       : "notification close stream ended"));
        }
        if (signals.empty() && service_owner().lost_name()) {
            had_item = true;
            return conclude(Withdraw::current);
        }
        return std::nullopt;
    }

    // Returns the loop's result when the signal ended it.
    std::optional<Result<>> handle(KeptSignal kept)
    {
        const bool action = kept.member != SignalMember::notification_closed;
        const char* decode_context =
            action ? "failed to decode notification action" : "failed to decode notification closure";
        auto& signal = kept.signal;
        if (!signal) return fail(decode_context, signal);
        // A signal about another notification is dropped whatever else it
        // holds; one that arrived before an update gave the notification a
        // new id is about the id it had then.
        const std::uint32_t id_then = kept.arrived_for.value_or(id_);
        if (signal->notification_id != id_then) return std::nullopt;
        if (signal->malformed) return std::unexpected(std::move(*signal->malformed).context(decode_context));
        if (!action) {
            // The server closed it itself, so there is nothing left to
            // close, unless an update has shown it again under a new id since.
            return conclude(id_then != id_ ? Withdraw::current : Withdraw::nothing);
        }
        if (!signal->event || !in_.buttons) return std::nullopt;
        if (activation_token_)
            std::visit(
                [this](auto& event) {
                    if constexpr (requires { event.activation_token; }) event.activation_token = activation_token_;
                },
                *signal->event);
        if (auto written = report(*signal->event); !written) return written;
        return conclude(Withdraw::current);
    }

    // The portal's presses of our notification, in the order they came.
    // With none queued, the end of the connection ends the stream, and a
    // portal that has left the bus takes the notification with it, as a
    // server does: that reads as closed.
    std::optional<Result<>> ask_portal(bool& had_item)
    {
        PortalSignals& presses = in_.portal->signals;
        if (!presses.empty()) {
            had_item = true;
            auto event = presses.take();
            if (!event)
                return std::unexpected(std::move(event.error()).context("failed to decode notification action"));
            if (auto written = report(*event); !written) return written;
            return conclude(Withdraw::current);
        }
        if (!in_.bus.connected()) {
            had_item = true;
            return std::unexpected(connection_lost("notification action stream ended"));
        }
        if (presses.portal_left()) {
            had_item = true;
            return conclude(Withdraw::current);
        }
        return std::nullopt;
    }

    // The request's timeout_ms has passed: the bridge withdraws the
    // notification itself, since the portal reports no expiry.
    std::optional<Result<>> ask_timer(bool& had_item)
    {
        if (!deadline_ || Clock::now() < *deadline_) return std::nullopt;
        had_item = true;
        return conclude(Withdraw::current);
    }

    // -1, the server's default, is the desktop's to keep: the gtk backend
    // asks the server for its default in any case.
    void start_timer()
    {
        deadline_.reset();
        if (request_.timeout_ms && *request_.timeout_ms > 0)
            deadline_ = Clock::now() + std::chrono::milliseconds(*request_.timeout_ms);
    }

    std::optional<Result<>> ask_input(bool& had_item)
    {
        auto item = in_.input.poll_unchecked_line();
        if (!item) return std::nullopt;
        had_item = true;
        if (!*item) return fail("failed to read notification bridge command", *item);
        if (std::holds_alternative<EndOfInput>(**item)) {
            // The parent has gone: withdraw the notification without a report.
            withdraw();
            return Result<>{};
        }
        auto& line = std::get<std::string>(**item);
        const bool utf8 = is_valid_utf8(line);
        if (is_update_command(line)) {
            waiting_updates_.push_back(utf8 ? UpdateLine(std::move(line)) : std::nullopt);
            return start_waiting_updates();
        }
        if (!utf8) {
            Result<> unreadable = std::unexpected(invalid_utf8());
            return fail("failed to read notification bridge command", unreadable);
        }
        switch (classify_command(line)) {
        case CommandClass::close:
            // An update on its way is still answered before closed, as when
            // both lines reach a server that answers at once; the end of
            // input cuts that wait short.
            report_answer_ = true;
            return conclude(Withdraw::current);
        case CommandClass::blank: return std::nullopt;
        case CommandClass::unrecognised: return fail("unknown notification bridge command");
        }
        return std::nullopt;
    }

    enum class Withdraw { current, nothing };

    // The outcome is known (a press, the server's own closure or the loss
    // of its name, the portal's leaving, timeout_ms, the parent's close):
    // the notification in force is withdrawn where `what` says, and closed
    // is reported. While an update's answer is awaited the withdrawal goes
    // out without waiting and the loop settles: the answer may show the
    // notification again under a new id.
    std::optional<Result<>> conclude(Withdraw what)
    {
        if (what == Withdraw::current) withdraw();
        if (!pending_) return report_closed();
        settling_ = true;
        deadline_.reset();
        return std::nullopt;
    }

    // After an outcome while an update was on its way: waits for the
    // update's answer, and withdraws the notification that it shows under
    // a new id; after the parent's close the answer is reported first. The
    // parent's close or end of input ends the wait at once. Nothing else
    // counts any more.
    std::optional<Result<>> settle(bool& busy)
    {
        busy = false;
        drop_signals();
        if (pending_ && pending_->call->answered()) {
            auto id = answered_id(*pending_->call);
            pending_.reset();
            if (id && *id != id_) close_notification(in_.bus, service_owner(), *id);
            if (report_answer_) {
                auto written = id ? report(event::Updated{*id})
                                  : refuse(std::move(id.error()).context("failed to update notification"));
                if (!written) return written;
            }
            return report_closed();
        }
        if (!pending_ || !in_.bus.connected()) return report_closed();
        auto item = in_.input.poll_unchecked_line();
        if (!item) return std::nullopt;
        busy = true;
        const auto* line = *item ? std::get_if<std::string>(&**item) : nullptr;
        if (line && classify_command(*line) != CommandClass::close) return std::nullopt;
        return report_closed();
    }

    // What the portal or the server says after the outcome counts no more.
    void drop_signals()
    {
        if (in_.portal) {
            while (!in_.portal->signals.empty()) in_.portal->signals.take();
        } else {
            while (!server_signals().empty()) server_signals().take();
        }
    }

    // Takes the update's answer when it has come: reports the id it gives,
    // or refuses the update, and starts the next one waiting. A new id
    // replaces the old notification, which is closed at once: a server
    // that gives one may leave the old one on screen. Through the portal,
    // presses are read against the new buttons from now on, and an update's
    // timeout_ms starts its time again.
    std::optional<Result<>> take_update_answer(bool& busy)
    {
        if (!pending_ || !pending_->call->answered()) return std::nullopt;
        busy = true;
        PendingUpdate update = std::move(*pending_);
        pending_.reset();
        auto id = answered_id(*update.call);
        if (!id) {
            if (auto written = refuse(std::move(id.error()).context("failed to update notification")); !written)
                return written;
            return start_waiting_updates();
        }
        if (!in_.portal) {
            if (*id != id_) close_notification_without_waiting(in_.bus, service_owner(), id_);
            server_signals().notification_changed(id_, *id, request_);
        }
        id_ = *id;
        request_ = std::move(update.next);
        if (in_.portal) {
            in_.portal->signals.request_changed(request_);
            start_timer();
        }
        if (auto written = report(event::Updated{id_}); !written) return written;
        return start_waiting_updates();
    }

    // The id that an update's answer gives; 0 names no notification. The
    // portal has no id to give: its answer keeps the one in force, 0.
    Result<std::uint32_t> answered_id(PendingCall& call)
    {
        if (in_.portal) {
            auto reply = call.take_reply();
            if (!reply) return std::unexpected(std::move(reply.error()));
            return id_;
        }
        auto id = notification_id_in(service_owner(), call.take_reply());
        if (id && *id == 0) return fail("the notification server answered with the id 0, which names no notification");
        return id;
    }

    // Starts the update lines that wait, in order, until one is on its way:
    // those that do not parse or validate are refused in their turn.
    std::optional<Result<>> start_waiting_updates()
    {
        while (!pending_ && !waiting_updates_.empty()) {
            UpdateLine line = std::move(waiting_updates_.front());
            waiting_updates_.pop_front();
            if (auto started = start_update(line); !started) return started;
        }
        return std::nullopt;
    }

    Result<> start_update(const UpdateLine& line)
    {
        if (!line) return refuse(invalid_utf8().context("invalid notification update"));
        auto change = parse_update(*line);
        if (!change) return refuse(std::move(change.error()).context("invalid notification update"));
        ShowRequest next = updated_request(request_, *change);
        if (auto valid = validate_request(next, nul_update_refusal_context); !valid) return refuse(valid.error());
        auto call = send_update(next);
        if (!call) return refuse(std::move(call.error()).context("failed to update notification"));
        pending_ = PendingUpdate{std::move(*call), std::move(next)};
        return {};
    }

    // Notify with the id in force, or, through the portal, AddNotification
    // under the same id, which the portal replaces in place.
    Result<std::unique_ptr<PendingCall>> send_update(const ShowRequest& next)
    {
        if (in_.portal) return send_portal_notification(in_.bus, in_.portal->portal, in_.portal->id, next);
        const auto actions =
            in_.buttons ? notification_actions(next.actions, next.reply) : std::vector<std::string>{};
        return send_notify(in_.bus, service_owner(), next, actions, in_.reply_field, id_);
    }

    Result<> refuse(const Error& why) { return report(event::Refused{why.to_string()}); }

    // Withdraws the notification in force. With an update on its way the
    // server or the portal has not answered an earlier call, so the
    // withdrawal is sent without waiting for its answer either.
    void withdraw()
    {
        if (in_.portal) {
            const PortalSide& portal = *in_.portal;
            const bool left = portal.signals.portal_left();
            if (pending_) {
                remove_portal_notification_without_waiting(in_.bus, portal.portal, left, portal.id);
                in_.bus.flush();
            } else {
                remove_portal_notification(in_.bus, portal.portal, left, portal.id);
            }
        } else if (pending_) {
            close_notification_without_waiting(in_.bus, service_owner(), id_);
            in_.bus.flush();
        } else {
            close_notification(in_.bus, service_owner(), id_);
        }
        on_screen_ = false;
    }

    // closed is written once the notification is gone.
    Result<> report_closed()
    {
        in_.bus.flush();
        on_screen_ = false;
        return report(event::Closed{});
    }

    // Writes an event line; when it cannot be written the parent cannot
    // learn what becomes of the notification, so it is withdrawn first.
    Result<> report(const BridgeEvent& event)
    {
        auto written = emit(event);
        if (!written && on_screen_) withdraw();
        return written;
    }

    const LoopInputs& in_;
    ShowRequest request_;
    std::uint32_t id_;  // the server's id for the notification now
    std::minstd_rand random_ = seeded_generator();
    std::uniform_int_distribution<int> draw_{0, 2};
    std::optional<std::string> activation_token_;
    std::optional<PendingUpdate> pending_;
    std::deque<UpdateLine> waiting_updates_;
    bool settling_ = false;  // the outcome is known; only the update's answer is awaited
    bool report_answer_ = false;  // the parent closed it: the awaited answer is reported before closed
    bool on_screen_ = true;  // the notification has been neither withdrawn nor closed by the server
    std::optional<Clock::time_point> deadline_;  // through the portal: when timeout_ms has passed
};

}  // namespace

Result<> run_event_loop(const LoopInputs& in) { return EventLoop(in).run(); }

}  // namespace bridge
