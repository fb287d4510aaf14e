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
    explicit EventLoop(const LoopInputs& in) : in_(in) {}

    Result<> run()
    {
        std::uniform_int_distribution<int> draw(0, 2);
        for (;;) {
            process_bus();
            const int start = draw(random_);
            bool had_item = false;
            for (int k = 0; k < 3 && !had_item; ++k) {
                std::optional<Result<>> finished;
                switch ((start + k) % 3) {
                case 0: finished = ask_server(in_.actions_invoked, in_.notifications_closed, had_item); break;
                case 1: finished = ask_server(in_.notifications_closed, in_.actions_invoked, had_item); break;
                default: finished = ask_input(had_item); break;
                }
                if (finished) return std::move(*finished);
            }
            if (!had_item) sleep_until_woken();
        }
    }

private:
    // Hands every message that libdbus has already read to the
    // subscriptions: messages off the socket do not wake poll(2), so this
    // runs before every wait.
    void process_bus() { in_.bus.hand_out_read(); }

    // Waits for standard input or the bus, then lets libdbus read and write
    // what it can. A hang-up or an error on the socket ends the connection
    // once what arrived before it is read, and the subscriptions report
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

    // The draw reached one of the server's two subscriptions. When both
    // hold signals, the one that arrived first is taken: the server sent
    // them in that order. Once the server is gone, what it sent before
    // still comes first.
    std::optional<Result<>> ask_server(Subscription& drawn, Subscription& other, bool& had_item)
    {
        const auto mine = drawn.next_arrival(), theirs = other.next_arrival();
        const bool take_other = theirs && (mine ? *theirs < *mine : in_.owner.gone());
        Subscription& source = take_other ? other : drawn;
        return &source == &in_.actions_invoked ? ask_actions(had_item) : ask_closures(had_item);
    }

    // Each ask_* sets had_item when its source had an item, and returns the
    // loop's result when that item ended it.
    std::optional<Result<>> ask_actions(bool& had_item)
    {
        auto item = in_.actions_invoked.try_next();
        if (!item) return std::nullopt;
        had_item = true;
        if (std::holds_alternative<StreamEnded>(*item)) return fail("notification action stream ended");
        if (std::holds_alternative<ServerGone>(*item)) return emit(event::Closed{});
        auto& signal = std::get<Result<ServerSignal>>(*item);
        if (!signal) return fail("failed to decode notification action", signal);
        // A signal about another notification is dropped whatever else it holds.
        if (signal->notification_id != in_.notification_id) return std::nullopt;
        if (signal->malformed)
            return std::unexpected(std::move(*signal->malformed).context("failed to decode notification action"));
        if (!signal->event || !in_.offers_actions) return std::nullopt;
        // The key was read on arrival against the most actions a request
        // can have; this request may have fewer.
        if (const auto* action = std::get_if<event::Action>(&*signal->event);
            action && action->index >= in_.action_count)
            return std::nullopt;
        if (auto written = emit(*signal->event); !written) return written;
        return close_and_report();
    }

    std::optional<Result<>> ask_closures(bool& had_item)
    {
        auto item = in_.notifications_closed.try_next();
        if (!item) return std::nullopt;
        had_item = true;
        if (std::holds_alternative<StreamEnded>(*item)) return fail("notification close stream ended");
        if (std::holds_alternative<ServerGone>(*item)) return emit(event::Closed{});
        auto& signal = std::get<Result<ServerSignal>>(*item);
        if (!signal) return fail("failed to decode notification closure", signal);
        if (signal->notification_id != in_.notification_id) return std::nullopt;
        if (signal->malformed)
            return std::unexpected(std::move(*signal->malformed).context("failed to decode notification closure"));
        // The server closed it itself, so there is nothing left to close.
        return emit(event::Closed{});
    }

    std::optional<Result<>> ask_input(bool& had_item)
    {
        auto item = in_.input.poll_line();
        if (!item) return std::nullopt;
        had_item = true;
        if (!*item) return fail("failed to read notification bridge command", *item);
        if (std::holds_alternative<EndOfInput>(**item)) {
            // The parent has gone: withdraw the notification without a report.
            close_notification(in_.bus, in_.owner, in_.notification_id);
            return Result<>{};
        }
        switch (classify_command(std::get<std::string>(**item))) {
        case CommandClass::close: return close_and_report();
        case CommandClass::blank: return std::nullopt;
        case CommandClass::unrecognised: return fail("unknown notification bridge command");
        }
        return std::nullopt;
    }

    Result<> close_and_report()
    {
        close_notification(in_.bus, in_.owner, in_.notification_id);
        return emit(event::Closed{});
    }

    const LoopInputs& in_;
    std::minstd_rand random_ = seeded_generator();
};

}  // namespace

Result<> run_event_loop(const LoopInputs& in) { return EventLoop(in).run(); }

}  // namespace bridge
