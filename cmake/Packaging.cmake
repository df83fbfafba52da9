# Install rules and packages.
#
# `cmake --install` puts the plug-in where hosts look: lib/vst/Tovrin.so under the
# prefix on Linux (Debian's plug-in packages use /usr/lib/vst), the DLL alone at the
# prefix on Windows; tovrin-render goes to bin/ (tools/CMakeLists.txt). `cpack` in a
# Linux build makes a Debian package of that (tools/package.sh runs it for amd64 and
# arm64 and zips the two Windows DLLs).
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS Tovrin LIBRARY DESTINATION . RUNTIME DESTINATION .)
  return()
endif()

install(TARGETS Tovrin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vst)
# Debian asks every package for its copyright and a compressed changelog, built the
# way its tools build them (gzip -9n: best compression, no name or time stamp).
set(tovrin_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${tovrin_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${tovrin_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(tovrin_package_docs ALL DEPENDS ${tovrin_changelog_gz})
install(FILES packaging/debian/copyright ${tovrin_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tovrin
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(TOVRIN_PACKAGE_MAINTAINER "Tovrin developers <tovrin@example.org>" CACHE STRING
    "Maintainer field of the Debian package (the address that publishes it)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOVRIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stereo soft-saturation VST 2 plug-in")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tovrin passes each sample of a stereo signal through a cubic curve whose\n"
  "strength follows one parameter, Drive: a bit-exact pass-through at 0 %,\n"
  "gentle warmth up to 50 %, a second shaping stage above. It computes every\n"
  "sample with the same arithmetic on every machine, so it sounds\n"
  "bit-identical everywhere.\n"
  "\n"
  "This package installs the plug-in in /usr/lib/vst, where Linux VST 2 hosts\n"
  "(Ardour, LMMS, MusE, Qtractor, Audacity, Carla) look for it, and the\n"
  "offline host tovrin-render.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOVRIN_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package's architecture is the build's target, not the machine that packs it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

if(NOT CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads the installed libraries' symbol files.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # A cross-build has no target packages for dpkg-shlibdeps to read. The plug-in
  # links the C++ runtime in and needs only the C library (tovrin-render is not built
  # there, there being no target libsndfile): the dependency is the newest glibc
  # symbol version it uses, read when the package is made.
  set(TOVRIN_PACKAGE_OBJDUMP ${CMAKE_OBJDUMP})
  if(CMAKE_LIBRARY_ARCHITECTURE)
    find_program(tovrin_target_objdump ${CMAKE_LIBRARY_ARCHITECTURE}-objdump)
    find_program(tovrin_target_strip ${CMAKE_LIBRARY_ARCHITECTURE}-strip)
    if(tovrin_target_objdump)
      set(TOVRIN_PACKAGE_OBJDUMP ${tovrin_target_objdump})
    endif()
    if(tovrin_target_strip)
      set(CMAKE_STRIP ${tovrin_target_strip})
    endif()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/CrossDependencies.cmake
       CONTENT "set(TOVRIN_PACKAGE_OBJDUMP [[${TOVRIN_PACKAGE_OBJDUMP}]])\nset(TOVRIN_PACKAGE_PLUGIN [[$<TARGET_FILE:Tovrin>]])\ninclude([[${PROJECT_SOURCE_DIR}/cmake/CrossDependencies.cmake]])\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/CrossDependencies.cmake)
endif()

include(CPack)
