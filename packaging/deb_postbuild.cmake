# Run by CPack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS),
# before it copies them out and writes their checksums.
#
# CPack gives a package that holds a shared library under /usr/lib maintainer
# scripts that call ldconfig, unless the package brings scripts of its own.
# libchk-client<major> has nothing to do in a maintainer script: its shlibs file
# and its ldconfig trigger (CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA) are what
# Debian asks of a library package. So the package is made again from its own
# tree without the two scripts, owned by root as CPack made it.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^${CPACK_CHK_CLIENT_PACKAGE}_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${CPACK_CHK_DPKG_DEB} --raw-extract ${deb} ${tree}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND ${CPACK_CHK_DPKG_DEB} --root-owner-group -Zgzip -z9 --build ${tree} ${deb}
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${tree} failed")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
