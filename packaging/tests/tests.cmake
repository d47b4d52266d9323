# Tests of what is shipped: the installed tree, the Debian packages, the manual page.
# Included from cmake/install.cmake.

set(chk_pkg_tests ${PROJECT_SOURCE_DIR}/packaging/tests)
set(chk_pkg_args
  --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR}
  --cmake ${CMAKE_COMMAND} --cxx ${CMAKE_CXX_COMPILER} --version ${PROJECT_VERSION})

find_program(CHK_GROFF groff)
if(CHK_GROFF)
  add_test(NAME manpage_lint
    COMMAND bash ${chk_pkg_tests}/manpage_test.sh ${CHK_GROFF} ${PROJECT_SOURCE_DIR}/docs/chk.1
            ${PROJECT_VERSION})
  set_tests_properties(manpage_lint PROPERTIES LABELS "install")
endif()

if(TARGET chk AND chk_lib_ok)
  add_test(NAME install_tree COMMAND bash ${chk_pkg_tests}/install_test.sh ${chk_pkg_args})
  set_tests_properties(install_tree PROPERTIES LABELS "install" TIMEOUT 600)

  find_program(CHK_DPKG_DEB dpkg-deb)
  if(CHK_DPKG_DEB)
    add_test(NAME package_deb
      COMMAND bash ${chk_pkg_tests}/package_test.sh ${chk_pkg_args} --cpack ${CMAKE_CPACK_COMMAND})
    set_tests_properties(package_deb PROPERTIES LABELS "install" TIMEOUT 600)
  endif()
endif()

# The library the other way round from this build (shared if this one is static,
# and the reverse), built from the sources in a build directory of its own.
if(chk_lib_ok)
  add_test(NAME install_other_linkage
    COMMAND bash ${chk_pkg_tests}/install_linkage_test.sh ${chk_pkg_args}
            --shared $<IF:$<BOOL:${BUILD_SHARED_LIBS}>,OFF,ON>
            --generator ${CMAKE_GENERATOR})
  set_tests_properties(install_other_linkage PROPERTIES LABELS "install" TIMEOUT 900)
endif()
