# Tests of what is shipped: the installed tree, the Debian packages, the manual pages.
# Included from cmake/install.cmake.

find_package(Python3 3.8 COMPONENTS Interpreter REQUIRED)
set(chk_pkg_tests ${PROJECT_SOURCE_DIR}/packaging/tests)
set(chk_pkg_args
  --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR}
  --cmake ${CMAKE_COMMAND} --cxx ${CMAKE_CXX_COMPILER} --cc ${CMAKE_C_COMPILER}
  --version ${PROJECT_VERSION} --stubd $<TARGET_FILE:chk-stubd>
  --python ${Python3_EXECUTABLE})

# Every manual page: manpage_lint.<page>.
find_program(CHK_GROFF groff REQUIRED)
# chk-gate's pages name every option of its --help, and every key of the
# example configuration with the default it sets.
set(chk_manpage_args_chk-gate.8 --program $<TARGET_FILE:chk-gate>)
set(chk_manpage_args_chk-gate.toml.5 --keys ${PROJECT_SOURCE_DIR}/cmd/chk-gate/chk-gate.toml.example)
foreach(page chk.1 chk-stubd.1 chk_client.3 chk_client++.3 chk-gate.8 chk-gate.toml.5)
  add_test(NAME manpage_lint.${page}
    COMMAND bash ${chk_pkg_tests}/manpage_test.sh --groff ${CHK_GROFF}
            --page ${PROJECT_SOURCE_DIR}/docs/${page} --version ${PROJECT_VERSION}
            ${chk_manpage_args_${page}})
  set_tests_properties(manpage_lint.${page} PROPERTIES LABELS "install")
endforeach()

# Each test works in a scratch directory of its own. `cmake --install` and CPack
# both write this build's install manifests (install_manifest*.txt in the build
# directory), so the tests that install from it take turns.
add_test(NAME install_tree COMMAND bash ${chk_pkg_tests}/install_test.sh ${chk_pkg_args})
set_tests_properties(install_tree PROPERTIES LABELS "install" TIMEOUT 600
  RESOURCE_LOCK chk_install_manifest)

find_program(CHK_DPKG_DEB dpkg-deb REQUIRED)
# lintian checks every package made (scripts/setup.sh build installs it).
find_program(CHK_LINTIAN lintian REQUIRED)
add_test(NAME package_deb
  COMMAND bash ${chk_pkg_tests}/package_test.sh ${chk_pkg_args} --cpack ${CMAKE_CPACK_COMMAND}
          --deb-version ${CHK_DEB_VERSION} --lintian ${CHK_LINTIAN}
          --maintainer "${CHK_PACKAGE_MAINTAINER}")
set_tests_properties(package_deb PROPERTIES LABELS "install" TIMEOUT 600
  RESOURCE_LOCK chk_install_manifest)

# The libraries the other way round from this build (shared if this one is
# static, and the reverse), built from the sources in a build directory of its
# own.
add_test(NAME install_other_linkage
  COMMAND bash ${chk_pkg_tests}/install_linkage_test.sh ${chk_pkg_args}
          --shared $<IF:$<BOOL:${BUILD_SHARED_LIBS}>,OFF,ON>
          --generator ${CMAKE_GENERATOR})
set_tests_properties(install_other_linkage PROPERTIES LABELS "install" TIMEOUT 900)

# The README's site demo (scripts/demo-site.sh) with this build's programs: the
# stub daemon, nginx with the module and nginx with chk-gate on private sockets
# and a free loopback port; it fails unless the allowed visitor gets 200 and
# the denied one 403 through each.
if(CHK_NGX_MODULE AND TARGET chk-gate)
  find_program(CHK_NGINX nginx)
  if(CHK_NGINX)
    add_test(NAME demo_site COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/demo-site.sh
      --build ${PROJECT_BINARY_DIR})
    set_tests_properties(demo_site PROPERTIES LABELS "e2e" TIMEOUT 120)
  endif()
endif()
