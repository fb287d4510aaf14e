// A program built exactly as the packaged ones (cmake/glibc-floor.cmake),
// which tests/debian11 runs in the Debian 11 root: it says whether its
// constructors ran before main. Before 2.34 glibc runs them only through
// the init function that the start-up code (crt1.o) hands it, and the
// packaged program's own constructor list would be skipped the same way.
#include <cstdio>

namespace {
bool constructed = false;
[[gnu::constructor]] void construct() { constructed = true; }
}  // namespace

int main() {
  std::puts(constructed ? "constructors ran" : "constructors did not run");
  return constructed ? 0 : 1;
}
