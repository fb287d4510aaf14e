// The flag that GCC 12's static C++ runtime reads to skip atomic reference
// counts; glibc exports it only from 2.32 on, so the packaged programs, built
// for older glibcs (cmake/glibc-floor.cmake), carry their own. Left false:
// the runtime then always counts atomically, which is right on any thread.
extern "C" {
char __libc_single_threaded = 0;
}
