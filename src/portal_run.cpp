#include "portal_run.h"

#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include "portal_signals.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

class PortalWait {
public:
    PortalWait(LineReader& input, Bus& bus, const Portal& portal, const std::string& id, PortalSignals& signals,
               const ShowRequest& request)
        : input_(input), bus_(bus), portal_(portal), id_(id), signals_(signals), request_(request)
    {
        start_timer();
        unsigned seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
        random_.seed(seed);
    }

    // Each wake-up asks the portal's signals, the command lines and the
    // timer in that cyclic order from a start drawn at random, so that no
    // source starves another.
    Result<> run()
    {
        std::uniform_int_distribution<int> draw(0, 2);
        for (;;) {
            bus_.hand_out_read();
            const int start = draw(random_);
            bool had_item = false;
            for (int k = 0; k < 3 && !had_item; ++k) {
                std::optional<Result<>> finished;
                switch ((start + k) % 3) {
                case 0: finished = ask_portal(had_item); break;
                case 1: finished = ask_input(had_item); break;
                default: finished = ask_timer(had_item); break;
                }
                if (finished) return std::move(*finished);
            }
            if (!had_item) sleep_until_woken();
        }
    }

private:
    // -1, the server's default, is the desktop's to keep: the gtk backend
    // asks the server for its default in any case.
    void start_timer()
    {
        deadline_.reset();
        if (request_.timeout_ms && *request_.timeout_ms > 0)
            deadline_ = Clock::now() + std::chrono::milliseconds(*request_.timeout_ms);
    }

    // Waits for standard input, the bus or the deadline.
    void sleep_until_woken()
    {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (!input_.at_end()) fds[count++] = {input_.fd(), POLLIN, 0};
        int bus_fd = -1;
        if (bus_.connected() && dbus_connection_get_unix_fd(bus_.get(), &bus_fd)) {
            const bool sending = dbus_connection_has_messages_to_send(bus_.get());
            fds[count++] = {bus_fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        } else {
            bus_fd = -1;
        }
        int timeout = -1;
        if (deadline_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        if (count == 0 && timeout < 0) return;
        if (::poll(fds.data(), count, timeout) <= 0 || bus_fd < 0) return;
        const short revents = fds[count - 1].revents;
        if (revents != 0) bus_.exchange((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
    }

    std::optional<Result<>> ask_portal(bool& had_item)
    {
        if (!signals_.empty()) {
            had_item = true;
            auto event = signals_.take();
            if (!event)
                return std::unexpected(std::move(event.error()).context("failed to decode notification action"));
            if (auto written = emit(*event); !written) return written;
            return remove_and_report();
        }
        if (!bus_.connected()) {
            had_item = true;
            return std::unexpected(connection_lost("notification action stream ended"));
        }
        if (signals_.portal_left()) {
            had_item = true;
            return remove_and_report();
        }
        return std::nullopt;
    }

    std::optional<Result<>> ask_timer(bool& had_item)
    {
        if (!deadline_ || Clock::now() < *deadline_) return std::nullopt;
        had_item = true;
        return remove_and_report();
    }

    std::optional<Result<>> ask_input(bool& had_item)
    {
        auto item = input_.poll_line();
        if (!item) return std::nullopt;
        had_item = true;
        if (!*item) return fail("failed to read notification bridge command", *item);
        if (std::holds_alternative<EndOfInput>(**item)) {
            remove();
            return Result<>{};
        }
        const auto& line = std::get<std::string>(**item);
        if (is_update_command(line)) return update(line);
        switch (classify_command(line)) {
        case CommandClass::close: return remove_and_report();
        case CommandClass::blank: return std::nullopt;
        case CommandClass::unrecognised: return fail("unknown notification bridge command");
        }
        return std::nullopt;
    }

    void remove() { remove_portal_notification(bus_, portal_, signals_.portal_left(), id_); }

    Result<> remove_and_report()
    {
        remove();
        return emit(event::Closed{});
    }

    // The portal replaces a notification added again under the same id.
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
        if (auto added = add_portal_notification(bus_, portal_, id_, next); !added)
            return refused(std::move(added.error()).context("failed to update notification"));
        request_ = std::move(next);
        signals_.request_changed(request_);
        start_timer();
        if (auto written = emit(event::Updated{0}); !written) return written;
        return std::nullopt;
    }

    LineReader& input_;
    Bus& bus_;
    const Portal& portal_;
    const std::string& id_;
    PortalSignals& signals_;
    ShowRequest request_;
    std::optional<Clock::time_point> deadline_;
    std::minstd_rand random_;
};

}  // namespace

Result<> run_through_portal(LineReader& input, Bus& bus, const Portal& portal, const ShowRequest& request)
{
    const std::string id = portal_notification_id();
    ShowRequest shown = request;
    auto signals = PortalSignals::subscribe(bus, portal, id, shown);
    if (!signals) return std::unexpected(std::move(signals.error()));
    if (auto added = add_portal_notification(bus, portal, id, shown); !added)
        return fail("failed to show actionable notification", added);
    if (auto written = emit(event::Shown{.notification_id = 0, .via_portal = true}); !written) return written;
    return PortalWait(input, bus, portal, id, **signals, shown).run();
}

}  // namespace bridge
