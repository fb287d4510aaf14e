# The parts of the build that need more than the compiler, CMake, Ninja,
# pkg-config and libdbus-1-dev: each is built when what it needs is found at
# configure time, and left out otherwise, with one line at the end of the
# configuration that says what was left out and which package brings it.

# Records that WHAT was left out because NEEDS (a Debian package) is missing.
function(bridge_left_out what needs)
  set_property(GLOBAL APPEND PROPERTY BRIDGE_LEFT_OUT "${what} (needs ${needs})")
endfunction()

# The one line, or nothing when everything was built.
function(bridge_report_left_out)
  get_property(left_out GLOBAL PROPERTY BRIDGE_LEFT_OUT)
  if(left_out)
    list(JOIN left_out ", " text)
    message(STATUS "Left out: ${text}")
  endif()
endfunction()
