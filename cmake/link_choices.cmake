# How the program is linked. A bridge is started once per notification and
# most of its instructions are the dynamic loader's, so each choice here is
# kept for what it saves at start-up; `scripts/bench` measures every one of
# them again (build/bench/report.md, "Link choices").
#
#   static-runtime  libstdc++ and libgcc linked in: the loader no longer
#                   resolves the C++ runtime's symbols.
#   gc-sections     every function and datum in its own section, and the
#                   unused ones dropped: less of the runtime mapped, fewer
#                   symbols imported.
#   libc-first      libc.so.6 first among the needed libraries, then the
#                   bus library, then the loader's: a lookup of a libc
#                   symbol, by any library, meets libc before the others.
#   small-code      the program and its library compiled for size (-Os):
#                   the kernel maps a program's code around each fault, so
#                   a smaller program is fewer resident pages in every
#                   process (about 60 KiB against 115), for a few thousand
#                   more instructions.
#   no-exceptions   the program and its library compiled without
#                   exceptions, which they never catch, without unwind
#                   tables and without run-time type information, which
#                   nothing asks for; src/runtime_failures.cpp ends the
#                   process where the C++ runtime would throw. The
#                   unwinder, the exception runtime and the demangler of
#                   its terminate handler are no longer linked in.
#   no-pie          a fixed load address (fewer relative relocations, but
#                   no address randomisation for the program's own code).
# A plain variable unless given with -D, so that a new default reaches
# existing build directories too.
if(NOT DEFINED BRIDGE_LINK_CHOICES)
  set(BRIDGE_LINK_CHOICES "static-runtime;gc-sections;libc-first;no-exceptions;small-code")
endif()

function(bridge_apply_link_choices program core bus_libraries)
  if(BRIDGE_SANITIZE)
    # The sanitizer runtimes bring their own libraries and start-up.
    return()
  endif()
  set(choices ${BRIDGE_LINK_CHOICES})
  if("gc-sections" IN_LIST choices)
    target_compile_options(${core} PRIVATE -ffunction-sections -fdata-sections)
    target_compile_options(${program} PRIVATE -ffunction-sections -fdata-sections)
    target_link_options(${program} PRIVATE LINKER:--gc-sections)
  endif()
  if("libc-first" IN_LIST choices)
    # Named ahead of every object file; the loader's own library, which the
    # runtime's libc adds later, then comes after the bus library.
    target_link_options(${program} PRIVATE
      "SHELL:-Wl,--push-state,--no-as-needed,-l:libc.so.6 ${bus_libraries} -Wl,--pop-state")
  endif()
  if("no-exceptions" IN_LIST choices AND NOT BRIDGE_FUZZ)
    # Only the program ends the process in place of throwing: the tests,
    # which share the library, keep libstdc++'s runtime, and the fuzz
    # build's sanitizer brings its own operator new.
    set(lean -fno-exceptions -fno-asynchronous-unwind-tables -fno-rtti)
    target_compile_options(${core} PRIVATE ${lean})
    target_compile_options(${program} PRIVATE ${lean})
    target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/src/runtime_failures.cpp)
  endif()
  if("no-pie" IN_LIST choices)
    set_target_properties(${program} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${program} PRIVATE -no-pie)
  endif()
  if("small-code" IN_LIST choices)
    # After the build type's -O2 on the command line, so this one counts.
    target_compile_options(${core} PRIVATE -Os)
    target_compile_options(${program} PRIVATE -Os)
  endif()
  if("static-runtime" IN_LIST choices)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
