# Install rules, in one component per Debian package:
#   tovrin-vst     lib/vst/Tovrin.so (hosts look in /usr/lib/vst, never in an
#                  architecture folder) and its documentation in share/doc/tovrin-vst/
#   tovrin-render  bin/tovrin-render, its manual page and share/doc/tovrin-render/
# A Windows build installs the DLL alone at the prefix.
#
# What installs is a stripped copy made at build time in stripped/, the way Debian's
# dh_strip strips (symbol tables, debug sections and the compilers' .comment notes
# removed), so that `cmake --install` and the packages carry the same files and the
# build tree keeps its debug information. packaging/make-debs.sh turns a build tree's
# components into .deb files; tools/package.sh runs it for every architecture.
include(GNUInstallDirs)

# The target's objcopy: a cross-build's binutils where the toolchain names a triplet.
set(tovrin_objcopy ${CMAKE_OBJCOPY})
if(CMAKE_LIBRARY_ARCHITECTURE)
  find_program(TOVRIN_TARGET_OBJCOPY ${CMAKE_LIBRARY_ARCHITECTURE}-objcopy)
  if(TOVRIN_TARGET_OBJCOPY)
    set(tovrin_objcopy ${TOVRIN_TARGET_OBJCOPY})
  endif()
endif()
if(NOT tovrin_objcopy)
  message(FATAL_ERROR "no objcopy for this target: the install rules strip with it")
endif()

# tovrin_install_stripped(TARGET KIND DESTINATION COMPONENT): installs a stripped copy
# of TARGET, KIND PROGRAM (mode 755, every symbol table removed) or MODULE (mode 644,
# keeping what dynamic relocation needs).
function(tovrin_install_stripped target kind destination component)
  if(kind STREQUAL "PROGRAM")
    set(stripped ${CMAKE_BINARY_DIR}/stripped/${target}${CMAKE_EXECUTABLE_SUFFIX})
    set(strip_option --strip-all)
    set(install_kind PROGRAMS)
  else()
    # The plug-in's file name has no prefix (CMakeLists.txt).
    set(stripped ${CMAKE_BINARY_DIR}/stripped/${target}${CMAKE_SHARED_MODULE_SUFFIX})
    set(strip_option --strip-unneeded)
    set(install_kind FILES)
  endif()
  # objcopy writes a PE file's header anew, with the time SOURCE_DATE_EPOCH names or
  # else the current time; 0 keeps the header as free of a time as the linker left it
  # (--no-insert-timestamp, in the toolchain files).
  set(time_stamp)
  if(WIN32)
    set(time_stamp SOURCE_DATE_EPOCH=0)
  endif()
  add_custom_command(
    OUTPUT ${stripped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/stripped
    COMMAND ${CMAKE_COMMAND} -E env ${time_stamp} ${tovrin_objcopy} ${strip_option} --remove-section=.comment --remove-section=.note
            $<TARGET_FILE:${target}> ${stripped}
    DEPENDS ${target}
    COMMENT "Stripping ${target} for installation"
    VERBATIM)
  add_custom_target(${target}_stripped ALL DEPENDS ${stripped})
  install(${install_kind} ${stripped} DESTINATION ${destination} COMPONENT ${component})
endfunction()

if(WIN32)
  tovrin_install_stripped(Tovrin MODULE . tovrin-vst)
  return()
endif()

tovrin_install_stripped(Tovrin MODULE lib/vst tovrin-vst)
if(TARGET tovrin-render)
  tovrin_install_stripped(tovrin-render PROGRAM ${CMAKE_INSTALL_BINDIR} tovrin-render)
endif()

# The time stamp of everything made for the packages (the manual page's date, the
# packages' file times): SOURCE_DATE_EPOCH when set, else the date of the last
# commit, else the changelog's date. Read at configure time.
set(tovrin_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT tovrin_epoch)
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE tovrin_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(NOT tovrin_epoch)
  execute_process(COMMAND dpkg-parsechangelog -l ${PROJECT_SOURCE_DIR}/packaging/debian/changelog -S Timestamp
                  OUTPUT_VARIABLE tovrin_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT tovrin_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no time stamp for the packages: set SOURCE_DATE_EPOCH")
endif()
set(tovrin_epoch_file ${CMAKE_BINARY_DIR}/packaging/source-date-epoch)
file(CONFIGURE OUTPUT ${tovrin_epoch_file} CONTENT "${tovrin_epoch}\n")

# Every package's documentation: the licence (Debian's machine-readable copyright),
# the changelog compressed as Debian's tools do (gzip -9n: no name or time stamp) and
# a README for users of the package.
set(tovrin_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${tovrin_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" _ ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          ${tovrin_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(tovrin_package_docs ALL DEPENDS ${tovrin_changelog_gz})

# tovrin_install_docs(PACKAGE): share/doc/PACKAGE/ of that component.
function(tovrin_install_docs package)
  install(FILES packaging/debian/copyright ${tovrin_changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
  install(FILES packaging/debian/${package}.README.Debian
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package}
          RENAME README.Debian)
endfunction()
tovrin_install_docs(tovrin-vst)

set(TOVRIN_PACKAGE_MAINTAINER "Tovrin developers <tovrin@example.org>" CACHE STRING
    "Maintainer field of the Debian packages (the address that publishes them)")
if(NOT TARGET tovrin-render)
  return()
endif()
tovrin_install_docs(tovrin-render)

# The manual page of tovrin-render, made by help2man from the program's --help and
# --version output. It runs the built program, so it is made where that runs.
find_program(TOVRIN_HELP2MAN help2man)
if(NOT TOVRIN_HELP2MAN)
  message(STATUS "help2man not found: no manual page for tovrin-render (Debian: help2man)")
  return()
endif()
set(tovrin_manual ${CMAKE_BINARY_DIR}/packaging/tovrin-render.1.gz)
add_custom_command(
  OUTPUT ${tovrin_manual}
  COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${TOVRIN_HELP2MAN} -DPROGRAM=$<TARGET_FILE:tovrin-render>
          -DVERSION=${PROJECT_VERSION} -DINCLUDE=${PROJECT_SOURCE_DIR}/packaging/debian/tovrin-render.h2m
          -DEPOCH_FILE=${tovrin_epoch_file} -DOUTPUT=${tovrin_manual}
          -P ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
  DEPENDS tovrin-render ${PROJECT_SOURCE_DIR}/cmake/ManualPage.cmake
          ${PROJECT_SOURCE_DIR}/packaging/debian/tovrin-render.h2m ${tovrin_epoch_file}
  COMMENT "Writing the manual page of tovrin-render"
  VERBATIM)
add_custom_target(tovrin_manual_page ALL DEPENDS ${tovrin_manual})
install(FILES ${tovrin_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tovrin-render)
