# Run by cpack before it makes each package: the checks every package must pass, and what the
# two generators do differently.
#
# A package carries a core, and it installs under /usr, where the program cannot replace its
# own file, so it is built without the update check (the package manager updates it). Only
# the test build's package, which is never shipped, keeps its loopback update check.
if(NOT CPACK_VERAROVUV_HAS_CORE)
  message(FATAL_ERROR "A package needs a proxy core: configure with -D XRAY_CORE_DIR=<folder \
with xray, geoip.dat and geosite.dat>, or with -D DEV_PACKAGE=ON for a development package \
whose stand-in core gives no privacy \
(make package takes them as XRAY_CORE_DIR=... or DEV_PACKAGE=ON).")
endif()
if(CPACK_VERAROVUV_UPDATE_CHECK AND NOT CPACK_VERAROVUV_TEST_BUILD)
  message(FATAL_ERROR "A package is built without the update check: configure with \
-D VERSION_URL= -D UPDATE_PUBLIC_KEY= (make package does).")
endif()

# File times in both packages and the RPM's build time; read by cpack and by rpmbuild.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VERAROVUV_SOURCE_DATE_EPOCH}")

# The documents of the package's own kind: Debian's copyright and changelog, or the RPM's
# licence.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};verarovuv;debian;/")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};verarovuv;rpm;/")
endif()
