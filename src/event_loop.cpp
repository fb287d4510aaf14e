#include "event_loop.h"

#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include <array>
#include <climits>
#include <random>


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

// Milliseconds until sd-bus's next deadline (absolute, CLOCK_MONOTONIC), or
// -1 when it has none. While messages wait in its queue the deadline is 0.
int bus_timeout_ms(sd_bus* bus)
{
    std::uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_us =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (deadline <= now_us) return 0;
    const std::uint64_t ms = (deadline - now_us + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

class EventLoop {
public:
    explicit EventLoop(const LoopInputs& in) : in_(in), bus_(in.service.bus()) {}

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
    // Hands every message that sd-bus has read, or can read now, to the
    // subscriptions. Messages already off the socket do not wake poll(2), so
    // this runs before every wait. Once the connection is gone sd_bus_process
    // fails, and the subscriptions report their end.
    void process_bus()
    {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }

    void sleep_until_woken()
    {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (!in_.input.at_end()) fds[count++] = {in_.input.fd(), POLLIN, 0};
        int timeout = -1;
        if (sd_bus_is_open(bus_) > 0) {
            const int fd = sd_bus_get_fd(bus_);
            const int events = sd_bus_get_events(bus_);
            if (fd >= 0 && events >= 0) fds[count++] = {fd, static_cast<short>(events), 0};
            timeout = bus_timeout_ms(bus_);
        }
        if (count == 0) return;
        // EINTR and the like only lead to another look at the sources.
        ::poll(fds.data(), count, timeout);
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
        if (signal->notification_id != in_.notification_id || !signal->event) return std::nullopt;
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
            close_notification(in_.service, in_.owner, in_.notification_id);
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
        close_notification(in_.service, in_.owner, in_.notification_id);
        return emit(event::Closed{});
    }

    const LoopInputs& in_;
    sd_bus* bus_;
    std::minstd_rand random_ = seeded_generator();
};

}  // namespace

Result<> run_event_loop(const LoopInputs& in) { return EventLoop(in).run(); }

}  // namespace bridge
