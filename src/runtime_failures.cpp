// What the C++ runtime does when it cannot go on, for the program built
// without exceptions (the "no-exceptions" choice of
// cmake/link_choices.cmake). The bridge reports its own failures as values
// and catches nothing, so an exhausted heap or a broken library invariant
// could only ever end in std::terminate and abort. Ending the process here,
// without throwing, keeps that outcome while leaving the whole exception
// runtime out of the program: the unwinder, the personality routine, and
// the terminate handler with its symbol demangler, which together were
// about half of the code mapped from the program file at every start.
//
// The global operator new and delete are replaceable by any program. The
// std::__throw_* functions are the hooks libstdc++'s own templates call when
// they would throw (a string or vector grown past max_size(), an empty
// std::function called); defining every one of them keeps the library's
// throwing versions out of the link, and a hook added by a later library
// fails the link with a duplicate definition instead of bringing the
// exception runtime back unnoticed.
#include <bits/functexcept.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

[[noreturn]] void end_process(const char* what, const char* detail = nullptr)
{
    // One line on standard error, like the bridge's other failures, written
    // without allocating; then the abort an uncaught exception ended in.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, what, std::strlen(what));
    if (detail) {
        written = ::write(STDERR_FILENO, ": ", 2);
        written = ::write(STDERR_FILENO, detail, std::strlen(detail));
    }
    written = ::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

// A check inside the C++ library failed: a bug of the bridge's, named by
// the library's own text.
[[noreturn]] void broken(const char* what) { end_process("internal error", what); }

}  // namespace

void* operator new(std::size_t size)
{
    if (size == 0) size = 1;
    for (;;) {
        if (void* memory = std::malloc(size)) return memory;
        // As the standard's operator new does: a handler may free memory
        // and let the allocation be tried again.
        const std::new_handler handler = std::get_new_handler();
        if (!handler) end_process("out of memory");
        handler();
    }
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

// Every hook libstdc++ declares in <bits/functexcept.h>.
namespace std {

void __throw_bad_exception() { broken("bad exception"); }
void __throw_bad_alloc() { end_process("out of memory"); }
void __throw_bad_array_new_length() { broken("bad array new length"); }
void __throw_bad_cast() { broken("bad cast"); }
void __throw_bad_typeid() { broken("bad typeid"); }
void __throw_logic_error(const char* what) { broken(what); }
void __throw_domain_error(const char* what) { broken(what); }
void __throw_invalid_argument(const char* what) { broken(what); }
void __throw_length_error(const char* what) { broken(what); }
void __throw_out_of_range(const char* what) { broken(what); }
// The format's arguments are left out: the text names the check that failed.
void __throw_out_of_range_fmt(const char* format, ...) { broken(format); }
void __throw_runtime_error(const char* what) { broken(what); }
void __throw_range_error(const char* what) { broken(what); }
void __throw_overflow_error(const char* what) { broken(what); }
void __throw_underflow_error(const char* what) { broken(what); }
void __throw_ios_failure(const char* what) { broken(what); }
void __throw_ios_failure(const char* what, int) { broken(what); }
void __throw_system_error(int) { broken("system error"); }
void __throw_future_error(int) { broken("future error"); }
void __throw_bad_function_call() { broken("bad function call"); }

}  // namespace std
