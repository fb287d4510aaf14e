// The bridge: shows one actionable desktop notification for a parent
// process and reports what becomes of it, one JSON line per event.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_loop.h"
#include "method_calls.h"
#include "notification_service.h"
#include "portal_notification.h"
#include "portal_run.h"
#include "resource_limits.h"
#include "server_signals.h"
#include "service_owner.h"
#include "session_bus.h"
#include "protocol.h"
#include "request.h"

namespace bridge {
namespace {

// A closed standard descriptor would otherwise be taken by the next file
// the process opens, and event lines could land in the bus socket.
void open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

constexpr std::string_view usage =
    "Usage: notification-actions-linux\n"
    "Shows one actionable desktop notification for a parent process: reads one\n"
    "JSON request line on standard input and writes JSON event lines on standard\n"
    "output. See notification-actions-linux(1).\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

constexpr std::string_view version_line = "notification-actions-linux " BRIDGE_VERSION "\n";

// The text that a lone --help or --version asks for; any other arguments
// are ignored.
std::optional<std::string_view> informational_text(int argc, char** argv)
{
    if (argc != 2) return std::nullopt;
    const std::string_view argument = argv[1];
    if (argument == "--help") return usage;
    if (argument == "--version") return version_line;
    return std::nullopt;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

Result<> run()
{
    LineReader input(STDIN_FILENO);
    auto first = input.read_line();
    if (!first) return fail("failed to read notification request", first);
    if (std::holds_alternative<EndOfInput>(*first)) return fail("notification request was not provided");

    auto request = parse_request(std::get<std::string>(*first), Keep::enough_to_validate);
    if (!request) return fail("invalid notification request", request);
    if (auto valid = validate_request(*request); !valid) return valid;

    // Until the "actions" check, a failure means this desktop cannot offer
    // actionable notifications: that is reported, and is not an error.
    auto bus = open_session_bus();
    if (!bus) return emit(event::Unavailable{bus.error().reason});
    const auto answering = answer_method_calls(**bus);
    auto capabilities = query_capabilities(**bus);
    if (!capabilities) {
        // A sandbox that may not talk to the service may still reach the
        // desktop portal; where neither answers, nothing changes.
        if (!capabilities.error().service_unreachable) return emit(event::Unavailable{capabilities.error().reason});
        auto portal = probe_portal(**bus);
        if (!portal) return emit(event::Unavailable{capabilities.error().reason});
        return run_through_portal(input, **bus, *portal, *request);
    }
    // A server without buttons may still show the notification plainly,
    // when the request asks for that.
    const bool plain_allowed = request->without_actions == WithoutActions::show;
    if (!capabilities->actions && !plain_allowed) return emit(event::Unavailable{reason::actions_unsupported});

    ServiceOwner owner;
    auto signals = ServerSignals::subscribe(**bus, owner, *request);
    if (!signals) return std::unexpected(std::move(signals.error()));
    if (auto confirmed = confirm_capabilities(**bus, owner, *capabilities); !confirmed)
        return emit(event::Unavailable{confirmed.error().reason});
    if (!capabilities->actions && !plain_allowed) return emit(event::Unavailable{reason::actions_unsupported});

    const bool buttons = capabilities->actions;
    const auto actions =
        buttons ? notification_actions(request->actions, request->reply) : std::vector<std::string>{};
    const bool reply_field = buttons && capabilities->inline_reply;
    auto notification_id = show_notification(**bus, owner, *request, actions, reply_field);
    if (!notification_id) return fail("failed to show actionable notification", notification_id);
    (*signals)->id_known(*notification_id);
    if (auto written = emit(event::Shown{*notification_id, buttons}); !written) {
        // Nobody would learn what becomes of it.
        close_notification(**bus, owner, *notification_id);
        return written;
    }

    return run_event_loop({.input = input,
                           .signals = signals->get(),
                           .bus = **bus,
                           .owner = &owner,
                           .request = *request,
                           .buttons = buttons,
                           .reply_field = reply_field,
                           .notification_id = *notification_id});
}

}  // namespace
}  // namespace bridge

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    bridge::open_missing_standard_descriptors();
    bridge::raise_open_file_limit();
    // Out of memory the bridge can neither go on nor report an event: it
    // says so on one line and aborts, so that its parent sees the signal.
    std::set_new_handler([] {
        static constexpr std::string_view line = "out of memory\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
        std::abort();
    });
    if (const auto text = bridge::informational_text(argc, argv)) return bridge::write_all(STDOUT_FILENO, *text) ? 0 : 1;

    if (auto result = bridge::run(); !result) {
        const std::string line = result.error().to_string() + "\n";
        // Nothing more can be reported if standard error itself is gone.
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
    return 0;
}
