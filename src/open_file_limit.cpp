#include "open_file_limit.h"

#include <sys/resource.h>

namespace bridge {

void raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Refused (an unlimited hard limit above the kernel's ceiling), the
    // limit stays as it was.
    [[maybe_unused]] const int refused = ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::string> open_file_limit_note()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= descriptors_needed)
        return std::nullopt;
    return "the open-file limit of " + std::to_string(limit.rlim_cur) +
           " leaves no room for file descriptors that another connection may send";
}

}  // namespace bridge
