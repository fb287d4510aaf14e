# The Debian package made by `cpack -G DEB`: the installed files, with the
# binary stripped, and dependencies that dpkg-shlibdeps reads from the binary.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "notification-actions-linux developers")
set(CPACK_PACKAGE_CONTACT "notification-actions-linux developers <notification-actions-linux@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge for actionable desktop notifications")
set(CPACK_PACKAGE_DESCRIPTION
    "A parent application starts the bridge once per notification, writes one JSON\n"
    "request line and reads JSON event lines: shown, clicked, action pressed,\n"
    "closed, or unavailable. It talks to the desktop's notification server over\n"
    "the D-Bus session bus.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
