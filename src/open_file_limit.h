// The process's open-file limit and the descriptors that other connections
// may send. main() raises the limit at start; the bus code asks for the note
// that a lost connection carries when the limit stayed low.
#pragma once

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

// When the soft limit is below descriptors_needed: a text that names it as
// the likely cause of a lost connection. Nothing otherwise.
std::optional<std::string> open_file_limit_note();

}  // namespace bridge
