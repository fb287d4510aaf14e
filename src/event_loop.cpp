#include "event_loop.h"

#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include <array>
#include <random>

#include "notification_service.h"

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

class EventLoop {
public:
    explicit EventLoop(const LoopInputs& in) : in_(in), request_(in.request), id_(in.notification_id) {}

    Result<> run()
    {
        std::uniform_int_distribution<int> draw(0, 2);
        for (;;) {
            process_bus();
            take_tokens();
            const int start = draw(random_);
            bool had_item = false;
            for (int k = 0; k < 3 && !had_item; ++k) {
                std::optional<Result<>> finished;
                switch ((start + k) % 3) {
                case 0: finished = ask_server(SignalMember::action_invoked, had_item); break;
                case 1: finished = ask_server(SignalMember::notification_closed, had_item); break;
                default: finished = ask_input(had_item); break;
                }
                if (finished) return std::move(*finished);
            }
            if (!had_item) sleep_until_woken();
        }
    }

private:
    // Hands every message that libdbus has already read to the listeners:
    // messages off the socket do not wake poll(2), so this runs before
    // every wait.
    void process_bus() { in_.bus.hand_out_read(); }

    // Waits for standard input or the bus, then lets libdbus read and write
    // what it can. A hang-up or an error on the socket ends the connection
    // once what arrived before it is read, and the server's streams report
    // their end.
    void sleep_until_woken()
    {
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
        if (count == 0) return;
        // EINTR and the like only lead to another look at the sources.
        if (::poll(fds.data(), count, -1) <= 0 || bus_fd < 0) return;
        const short revents = fds[count - 1].revents;
        if (revents != 0) in_.bus.exchange((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
    }

    // A token is no outcome: the tokens at the head of the queue are taken
    // before every draw, so that they never take a turn from the parent.
    // Only the last one for our notification counts, and only until the
    // press that it came with.
    void take_tokens()
    {
        ServerSignals& signals = in_.signals;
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
        const ServerSignals& signals = in_.signals;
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
        ServerSignals& signals = in_.signals;
        if (!signals.empty() && (holds(position) || in_.owner.lost_name())) {
            had_item = true;
            return handle(signals.take());
        }
        if (!in_.bus.connected()) {
            had_item = true;
            return std::unexpected(connection_lost(position == SignalMember::action_invoked
                                                       ? "notification action stream ended"
                                                       : "notification close stream ended"));
        }
        if (signals.empty() && in_.owner.lost_name()) {
            had_item = true;
            return close_and_report();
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
            if (id_then != id_) close_notification(in_.bus, in_.owner, id_);
            return emit(event::Closed{});
        }
        if (!signal->event || !in_.buttons) return std::nullopt;
        if (activation_token_)
            std::visit(
                [this](auto& event) {
                    if constexpr (requires { event.activation_token; }) event.activation_token = activation_token_;
                },
                *signal->event);
        if (auto written = emit(*signal->event); !written) return written;
        return close_and_report();
    }

    std::optional<Result<>> ask_input(bool& had_item)
    {
        auto item = in_.input.poll_line();
        if (!item) return std::nullopt;
        had_item = true;
        if (!*item) return fail("failed to read notification bridge command", *item);
        if (std::holds_alternative<EndOfInput>(**item)) {
            // The parent has gone: withdraw the notification without a report.
            close_notification(in_.bus, in_.owner, id_);
            return Result<>{};
        }
        const auto& line = std::get<std::string>(**item);
        if (is_update_command(line)) return update(line);
        switch (classify_command(line)) {
        case CommandClass::close: return close_and_report();
        case CommandClass::blank: return std::nullopt;
        case CommandClass::unrecognised: return fail("unknown notification bridge command");
        }
        return std::nullopt;
    }

    Result<> close_and_report()
    {
        close_notification(in_.bus, in_.owner, id_);
        return emit(event::Closed{});
    }

    // Carries out one update command and reports it: the run goes on
    // unless the report cannot be written.
    std::optional<Result<>> update(std::string_view line)
    {
        const auto refused = [](const Error& why) -> std::optional<Result<>> {
            if (auto written = emit(event::Refused{why.to_string()}); !written) return written;
            return std::nullopt;
        };
        auto change = parse_update(line);
        if (!change) return refused(std::move(change.error()).context("invalid notification update"));
        ShowRequest next = updated_request(request_, *change);
        if (auto valid = validate_request(next, nul_update_refusal_context); !valid) return refused(valid.error());
        const auto actions =
            in_.buttons ? notification_actions(next.actions, next.reply) : std::vector<std::string>{};
        auto id = show_notification(in_.bus, in_.owner, next, actions, in_.reply_field, id_);
        if (!id) return refused(std::move(id.error()).context("failed to update notification"));
        in_.signals.notification_changed(id_, *id, request_);
        id_ = *id;
        request_ = std::move(next);
        if (auto written = emit(event::Updated{id_}); !written) return written;
        return std::nullopt;
    }

    const LoopInputs& in_;
    ShowRequest request_;
    std::uint32_t id_;  // the server's id for the notification now
    std::minstd_rand random_ = seeded_generator();
    std::optional<std::string> activation_token_;
};

}  // namespace

Result<> run_event_loop(const LoopInputs& in) { return EventLoop(in).run(); }

}  // namespace bridge
