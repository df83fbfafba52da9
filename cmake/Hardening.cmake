# Debian's hardening flags for the Linux builds (what dpkg-buildflags gives a package):
# bounds-checked libc calls where the size is known (_FORTIFY_SOURCE=2, which works
# only when optimising), stack canaries in functions with local arrays, and a dynamic
# section and relocation table that are read-only once loading is done (RELRO with
# immediate binding). Position-independent code is already on for every target.
#
# Not applied to Windows (no ELF, and mingw's stack protector needs libssp), nor to
# sanitizer or fuzzing builds, whose runtimes replace the libc functions that
# _FORTIFY_SOURCE redirects to checked variants.
include(CheckCXXCompilerFlag)

set(tovrin_hardening_default ON)
if(WIN32 OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR TOVRIN_SANITIZE OR TOVRIN_BUILD_FUZZERS)
  set(tovrin_hardening_default OFF)
endif()
option(TOVRIN_HARDENING "Build with Debian's hardening flags (fortify, stack protector, RELRO, bind now)"
       ${tovrin_hardening_default})

if(TOVRIN_HARDENING)
  if(WIN32 OR TOVRIN_SANITIZE OR TOVRIN_BUILD_FUZZERS)
    message(FATAL_ERROR "TOVRIN_HARDENING is for Linux builds without sanitizers or fuzzers")
  endif()
  check_cxx_compiler_flag(-fstack-protector-strong TOVRIN_HAS_STACK_PROTECTOR_STRONG)
  if(NOT TOVRIN_HAS_STACK_PROTECTOR_STRONG)
    message(FATAL_ERROR "TOVRIN_HARDENING: ${CMAKE_CXX_COMPILER} lacks -fstack-protector-strong")
  endif()
  add_compile_options(-fstack-protector-strong)
  # glibc warns (an error under -Werror) when _FORTIFY_SOURCE meets -O0, and does no
  # checking there anyway.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# 32-bit Linux: 64-bit file offsets, as Debian builds 32-bit programs. Without them
# open() and stat() fail with EOVERFLOW on files of 2 GiB and more, and tovrin-render
# could not read a long recording. Every unit of a build is compiled alike, and no
# offset type crosses the plug-in's interface.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()
