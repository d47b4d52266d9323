# Debian packages, one per install component:
#   chk                the command and its manual page
#   chk-stubd          the stub daemon and its manual page: what users of the
#                      other packages test against. A package of its own, so
#                      that a test machine needs no development files and the
#                      command's users get no test tool.
#   libchk-client0     libchk_client.so.0, the C interface (its SONAME's major)
#   python3-chk-client the Python module, over libchk-client0 (architecture all)
#   chk-dev            the libraries for building against (static archives, link
#                      names), their headers, message.proto, the CMake package,
#                      the pkg-config modules, chk_client.3 and chk_client++.3
#   chk-gate           the gateway for web servers (/usr/sbin/chk-gate), its
#                      systemd unit and sockets, its configuration as a
#                      conffile, the maintainer scripts for the units, its
#                      manual pages and the proxies' snippets as examples
#   libchk-msg<soversion>  in a shared build only, the packaged libraries'
#                      run-time files
# Each is version PROJECT_VERSION-1 and carries /usr/share/doc/<package>/copyright
# and changelog.Debian.gz (packaging/debian/), its Maintainer the setting
# CHK_PACKAGE_MAINTAINER.
# Build them with `cpack -G DEB` in a build directory (or `cmake --build . --target package`).

# A placeholder of this project's own until a builder names the real one: the
# reserved top-level domain .invalid (RFC 2606) can never be delivered to, yet
# is a well-formed address, as the Maintainer field and the changelog want.
set(CHK_PACKAGE_MAINTAINER "chk maintainers <chk@maintainers.invalid>"
    CACHE STRING "Maintainer field of the Debian packages and their changelog (name <address>)")
# The earlier placeholder (on localhost, which the Maintainer field refuses) in
# a build directory configured before: the new one replaces it.
if(CHK_PACKAGE_MAINTAINER STREQUAL "chk maintainers <chk@localhost>")
  set(CHK_PACKAGE_MAINTAINER "chk maintainers <chk@maintainers.invalid>" CACHE STRING
      "Maintainer field of the Debian packages and their changelog (name <address>)" FORCE)
endif()

# The Debian revision of this packaging of the release: the packages are
# PROJECT_VERSION-1 and so carry changelog.Debian.gz, not a native package's
# changelog.gz. packaging/debian/changelog names this version in its top entry.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CHK_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_PACKAGE_NAME chk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CHK_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it above each component's
# description, and the two packages have synopses of their own (the first line
# of each description below).
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

# Only what this file describes goes into packages; install rules of other parts
# of the tree (test helpers, say) stay out.
set(CPACK_COMPONENTS_ALL runtime stubd gate client python dev)
if(BUILD_SHARED_LIBS AND CHK_SOVERSION)
  list(APPEND CPACK_COMPONENTS_ALL lib)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CHK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

find_program(CHK_DPKG dpkg)
if(CHK_DPKG)
  execute_process(COMMAND ${CHK_DPKG} --print-architecture
    OUTPUT_VARIABLE chk_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND chk_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${chk_deb_arch})
  endif()
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME chk)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "chk command")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "ask the local verdict daemon what to do with an IP address
chk sends one IP address to the verdict daemon over its Unix-domain socket,
prints the daemon's verdict (PASS, DENY, CAPTCHA, ...) and exits with the
verdict's number, so that shell scripts and web-server hooks can use either.")

set(CPACK_DEBIAN_STUBD_PACKAGE_NAME chk-stubd)
set(CPACK_DEBIAN_STUBD_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_STUBD_DISPLAY_NAME "chk stub daemon")
set(CPACK_COMPONENT_STUBD_DESCRIPTION
  "stub verdict daemon for testing clients of the verdict daemon
chk-stubd listens on a Unix-domain socket and answers each request as the
verdict daemon would, from a verdict table given on its command line, with
any answer field set; fault modes (silence, an early close, a reset, answers
cut short, slow or oversized) make it misbehave on purpose, so that chk, the
client library and programs built on it can be tested without the daemon.")
# Linked dynamically in every build: dpkg-shlibdeps names the C and C++
# run-time packages.
set(CPACK_DEBIAN_STUBD_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_GATE_PACKAGE_NAME chk-gate)
set(CPACK_DEBIAN_GATE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_GATE_DISPLAY_NAME "chk gateway for web servers")
set(CPACK_COMPONENT_GATE_DESCRIPTION
  "forward-auth gateway asking the verdict daemon for web servers
chk-gate is a small HTTP/1.1 server that web servers and proxies call per
request (nginx auth_request, Caddy forward_auth, Traefik forwardAuth, Envoy
ext_authz): each call becomes one exchange with the verdict daemon, and each
answer the HTTP behaviour that the proxy understands (allow with headers for
the upstream, deny, the daemon's page, its redirect with the cookie), with a
failure policy of the operator's choice. Socket-activated under systemd;
metrics in the Prometheus text format; snippets for each proxy in
/usr/share/doc/chk-gate/examples.")
# Linked dynamically: dpkg-shlibdeps names the run-times and prometheus-cpp's.
set(CPACK_DEBIAN_GATE_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts call deb-systemd-helper (from the version that knows
# DPKG_ROOT on).
set(CPACK_DEBIAN_GATE_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_GATE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/gate/conffiles ${PROJECT_SOURCE_DIR}/packaging/gate/postinst
  ${PROJECT_SOURCE_DIR}/packaging/gate/prerm ${PROJECT_SOURCE_DIR}/packaging/gate/postrm)
# Maintainer scripts 0755, conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME chk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DISPLAY_NAME "chk libraries (development files)")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "libraries of the verdict daemon's protocol: messages, frames, client
For daemon authors, the encoder and decoder of the messages that chk and the
verdict daemon exchange (message.proto, proto2 wire format) and the frame
helpers; for callers, the client library's C header, its C++ header and
static library, and the link name of the shared one. With message.proto, a
CMake package (find_package(chk): chk::msg, chk::frame, chk::client,
chk::client_shared), pkg-config modules (chk-msg, chk-frame, chk-client,
chk-client++) and the manual pages chk_client(3) and chk_client++(3). Needs
C++20 for C++.")

get_target_property(chk_client_soversion chk_client_shared SOVERSION)
set(chk_client_pkg libchk-client${chk_client_soversion})
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ${chk_client_pkg})
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_CLIENT_DISPLAY_NAME "chk client library")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "client library of the local verdict daemon (C interface)
The whole exchange with the verdict daemon in process: one request with every
field, one answer with every field, within a deadline; blocking, or
non-blocking for event loops. libchk_client.so.${chk_client_soversion} exports the C interface
alone.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-chk-client)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DISPLAY_NAME "chk client library for Python")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "Python module asking the local verdict daemon (chk_client)
The module chk_client checks an address or sends a whole request to the verdict
daemon and gives its answer as a plain object; blocking, or on an asyncio loop.
It loads ${chk_client_pkg}'s library with ctypes: nothing is compiled.")
set(chk_client_dep "${chk_client_pkg} (= ${CHK_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${chk_client_dep}")
# The link name libchk_client.so in chk-dev points into the run-time package.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${chk_client_dep}")
# The shared library is linked dynamically in every build: dpkg-shlibdeps names
# the C and C++ run-time packages it needs.
set(CPACK_DEBIAN_CLIENT_PACKAGE_SHLIBDEPS ON)
# What Debian asks of a library package: a shlibs file, so that packages built
# against it depend on it, and the ldconfig trigger instead of maintainer
# scripts that run ldconfig (packaging/deb_postbuild.cmake takes out the ones
# CPack would add). The C interface's ABI follows the SONAME's major alone.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libchk-client.shlibs.in
  ${PROJECT_BINARY_DIR}/packaging/debian/client/shlibs @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libchk-client.triggers
  ${PROJECT_BINARY_DIR}/packaging/debian/client/triggers COPYONLY)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/debian/client/shlibs
  ${PROJECT_BINARY_DIR}/packaging/debian/client/triggers)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(CHK_DPKG_DEB dpkg-deb)
if(CHK_DPKG_DEB)
  set(CPACK_CHK_DPKG_DEB ${CHK_DPKG_DEB})
  set(CPACK_CHK_CLIENT_PACKAGE ${chk_client_pkg})
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_postbuild.cmake)
endif()

if(BUILD_SHARED_LIBS AND CHK_SOVERSION)
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libchk-msg${CHK_SOVERSION})
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_LIB_DESCRIPTION
    "message library of the verdict daemon's protocol (run-time files)
The shared libraries that chk and daemons built with chk-dev load.")
  set(chk_lib_dep "libchk-msg${CHK_SOVERSION} (= ${CHK_DEB_VERSION})")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${chk_lib_dep}")
  set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "${chk_lib_dep}")
  set(CPACK_DEBIAN_STUBD_PACKAGE_DEPENDS "${chk_lib_dep}")
  set(CPACK_DEBIAN_GATE_PACKAGE_DEPENDS "${chk_lib_dep}, ${CPACK_DEBIAN_GATE_PACKAGE_DEPENDS}")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${chk_lib_dep}, ${chk_client_dep}")
endif()

if(NOT CHK_LINK_STATIC)
  # A dynamically linked chk needs the C and C++ run-time libraries; dpkg-shlibdeps
  # names their packages.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # chk is linked statically: the package depends on nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
# Our own shared libraries are in another package, which dpkg-shlibdeps cannot
# see; it finds them in the build tree and leaves them to the Depends above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(t chk_msg chk_proto chk_base)
  get_target_property(dir ${t} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${t} BINARY_DIR)
  endif()
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
endforeach()

# The nginx module's package (libnginx-mod-http-chk).
include(${CMAKE_CURRENT_LIST_DIR}/nginx-module.cmake)

# Every package's /usr/share/doc/<package>: the copyright file and the
# changelog, compressed as Debian wants it (-n: no time stamp, so packages are
# reproducible).
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  ${PROJECT_BINARY_DIR}/packaging/debian/changelog.Debian @ONLY)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog chk_changelog_top LIMIT_COUNT 1)
if(NOT chk_changelog_top MATCHES "^chk \\(${CHK_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the top entry is not ${CHK_DEB_VERSION} "
    "(${chk_changelog_top}); add an entry for this version")
endif()
set(chk_changelog_gz ${PROJECT_BINARY_DIR}/packaging/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${chk_changelog_gz}
  COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${CHK_GZIP}
          ${PROJECT_BINARY_DIR}/packaging/debian/changelog.Debian ${chk_changelog_gz}
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog.Debian
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(chk_debian_changelog ALL DEPENDS ${chk_changelog_gz})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} up)
  set(package ${CPACK_DEBIAN_${up}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${chk_changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
# chk is static on purpose (see packaging/debian/chk.lintian-overrides).
if(CHK_LINK_STATIC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/chk.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME chk COMPONENT runtime)
endif()

include(CPack)
