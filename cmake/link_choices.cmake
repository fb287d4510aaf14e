# How the program is linked. A bridge is started once per notification, so
# start-up dominates its cost; `scripts/bench` measures each choice again
# (build/bench/report.md, "Link choices").
#
#   static-runtime  libstdc++ and libgcc linked in: the loader no longer
#                   resolves the C++ runtime's symbols. The packaged
#                   programs (BRIDGE_GLIBC_FLOOR, cmake/glibc-floor.cmake)
#                   take libgcc_s from the system instead, which every
#                   glibc system has: the static libgcc of GCC 12 needs
#                   glibc 2.35's _dl_find_object.
#   gc-sections     every function and datum in its own section, and the
#                   unused ones dropped.
#   no-exceptions   the program and its library compiled without exceptions,
#                   which they never catch, and without run-time type
#                   information, which nothing asks for. A failure inside
#                   the C++ runtime (out of memory, a broken library check)
#                   still ends in std::terminate and abort.
#   no-pie          a fixed load address (not kept: the program's own code
#                   loses address randomisation).
# A plain variable unless given with -D, so that a new default reaches
# existing build directories too.
if(NOT DEFINED BRIDGE_LINK_CHOICES)
  set(BRIDGE_LINK_CHOICES "static-runtime;gc-sections;no-exceptions")
endif()

function(bridge_apply_link_choices program core)
  set(choices ${BRIDGE_LINK_CHOICES})
  if("gc-sections" IN_LIST choices)
    target_compile_options(${core} PRIVATE -ffunction-sections -fdata-sections)
    target_compile_options(${program} PRIVATE -ffunction-sections -fdata-sections)
    target_link_options(${program} PRIVATE LINKER:--gc-sections)
  endif()
  if("no-exceptions" IN_LIST choices)
    set(lean -fno-exceptions -fno-asynchronous-unwind-tables -fno-rtti)
    target_compile_options(${core} PRIVATE ${lean})
    target_compile_options(${program} PRIVATE ${lean})
  endif()
  if("no-pie" IN_LIST choices)
    set_target_properties(${program} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${program} PRIVATE -no-pie)
  endif()
  # The sanitizers' own operator new still takes the place of the static
  # libstdc++'s, so their builds link the same way.
  if("static-runtime" IN_LIST choices AND BRIDGE_GLIBC_FLOOR)
    target_link_options(${program} PRIVATE -static-libstdc++)
    target_sources(${program} PRIVATE src/libc_single_threaded.cpp)
  elseif("static-runtime" IN_LIST choices)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
