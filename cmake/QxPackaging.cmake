# Debian packages with CPack (cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr), one per install component:
#   qx-gateway  the eight programs, qx_inspect, the example upload script, the
#               systemd unit of the supervisor and an example configuration;
#               needs only the C and C++ runtime
#   qx-arcsrv   the reference archive server (the one package needing SQLite)
#   libqx-dev   libqx.a, libqxmain.a, qx.h and the CMake package
# A cross build (cmake/toolchain-aarch64-linux-gnu.cmake) gives arm64 packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qx maintainers <qx-maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measurement gateway runtime")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gateway arcsrv dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()

# Dependencies are named, not computed: dpkg-shlibdeps cannot look into a
# cross build, and the gateway must not grow a dependency unnoticed (the test
# command checks the programs' NEEDED entries).
set(QX_RUNTIME_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME qx-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "${QX_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
  "measurement gateway runtime: data server, computing core, links, archive client, export, supervisor\n\
The eight programs of the gateway, started by the supervisor qx_ctrl (systemd unit qx-ctrl.service),\n\
with an example configuration that the installation copies to /home/kwz where none is present.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_ARCSRV_PACKAGE_NAME qx-arcsrv)
set(CPACK_DEBIAN_ARCSRV_PACKAGE_DEPENDS "${QX_RUNTIME_DEPENDS}, libsqlite3-0 (>= 3.40)")
set(CPACK_DEBIAN_ARCSRV_DESCRIPTION
  "reference archive server for the measurement gateway\n\
Accepts the gateway's archive protocol and stores values, status words and current values in SQLite.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqx-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "common library of the measurement gateway runtime\n\
Static libraries libqx.a and libqxmain.a, the header qx.h and the CMake package (find_package(qx))\n\
for link programs of one's own.")

include(CPack)
