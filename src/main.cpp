// The bridge: shows one actionable desktop notification for a parent
// process and reports what becomes of it, one JSON line per event.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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

Result<> run()
{
    LineReader input(STDIN_FILENO);
    auto first = input.read_line();
    if (!first) return std::unexpected(std::move(first.error()).context("failed to read notification request"));
    if (std::holds_alternative<EndOfInput>(*first)) return fail("notification request was not provided");

    auto request = parse_request(std::get<std::string>(*first));
    if (!request) return std::unexpected(std::move(request.error()).context("invalid notification request"));
    if (auto valid = validate_request(*request); !valid) return valid;

    return {};
}

}  // namespace
}  // namespace bridge

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    bridge::open_missing_standard_descriptors();

    if (auto result = bridge::run(); !result) {
        const std::string line = result.error().to_string() + "\n";
        // Nothing more can be reported if standard error itself is gone.
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
    return 0;
}
