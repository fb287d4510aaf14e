// The process limits that decide what the bridge can take from the bus:
// open files (descriptors that other connections send) and memory (the
// largest message). main() raises the one at start; the session bus sizes
// its messages by the other; a lost connection names whichever is too low.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace bridge {

// A connection on the bus may send the bridge a message carrying file
// descriptors (the bus daemon passes them on, and libdbus offers no way to
// decline them: it negotiates descriptor passing on every Unix socket). The
// kernel installs them on receipt; when they do not fit under the
// open-file limit it drops them, and libdbus then drops the whole
// connection. libdbus closes the descriptors of a message as soon as the
// bridge releases it, so a limit with room for the most one message can
// carry is enough: the soft limit is raised to the hard one.
void raise_open_file_limit();

// The most descriptors one message can carry on Linux (SCM_MAX_FD), plus
// the few the bridge holds itself.
inline constexpr unsigned long long descriptors_needed = 253 + 16;

// libdbus holds a message about twice while it reads it (its read buffer,
// then the message), and on a failed allocation it tries again for ever,
// deaf to everything else. Under an address-space or data limit the largest
// message libdbus takes is therefore what fits three times in the room
// left; a longer one ends the connection instead. Without a limit, none.
std::optional<std::size_t> largest_message_within_memory_limit();

// When a limit is too low for what the bus may send (the soft open-file
// limit below descriptors_needed, a memory limit below the room for the
// largest message D-Bus allows): a text that names it as the likely cause
// of a lost connection. Nothing otherwise.
std::optional<std::string> resource_limit_note();

}  // namespace bridge
