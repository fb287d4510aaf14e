#include "resource_limits.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace bridge {
namespace {

// The lower of the address-space and data limits; none when both are
// unlimited.
std::optional<rlim_t> memory_limit()
{
    std::optional<rlim_t> lowest;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            lowest = std::min(lowest.value_or(limit.rlim_cur), limit.rlim_cur);
    }
    return lowest;
}

// The address space in use now, in bytes: the first number of
// /proc/self/statm, in pages (0 where it cannot be read). Read with plain
// system calls: a stream would link the C++ runtime's locale machinery into
// the program, half a megabyte.
std::size_t address_space_in_use()
{
    std::array<char, 64> text{};
    ssize_t length = -1;
    if (const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); fd >= 0) {
        length = ::read(fd, text.data(), text.size());
        ::close(fd);
    }
    std::size_t pages = 0;  // from_chars leaves it so when no number is there
    if (length > 0) std::from_chars(text.data(), text.data() + length, pages);
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Refused (an unlimited hard limit above the kernel's ceiling), the
    // limit stays as it was.
    [[maybe_unused]] const int refused = ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> largest_message_within_memory_limit()
{
    const auto limit = memory_limit();
    if (!limit) return std::nullopt;
    const std::size_t in_use = address_space_in_use();
    const std::size_t room = *limit > in_use ? static_cast<std::size_t>(*limit) - in_use : 0;
    return std::min<std::size_t>(room / 3, DBUS_MAXIMUM_MESSAGE_LENGTH);
}

std::optional<std::string> resource_limit_note()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < descriptors_needed)
        return "the open-file limit of " + std::to_string(files.rlim_cur) +
               " leaves no room for file descriptors that another connection may send";
    if (const auto limit = memory_limit(); limit && *limit / 3 < DBUS_MAXIMUM_MESSAGE_LENGTH)
        return "out of memory: the memory limit of " + std::to_string(*limit) +
               " bytes leaves no room for a message as long as the bus may send";
    return std::nullopt;
}

}  // namespace bridge
