# Run by cpack in a cross-build (CPACK_PROJECT_CONFIG_FILE): states the package's
# dependency on the C library as the newest GLIBC_ symbol version the plug-in uses.
execute_process(COMMAND ${TOVRIN_PACKAGE_OBJDUMP} -T ${TOVRIN_PACKAGE_PLUGIN}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not read the dynamic symbols of ${TOVRIN_PACKAGE_PLUGIN}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)*" versions "${symbols}")
set(newest 0)
foreach(entry IN LISTS versions)
  string(REPLACE "GLIBC_" "" version ${entry})
  if(version VERSION_GREATER newest)
    set(newest ${version})
  endif()
endforeach()
if(newest VERSION_EQUAL 0)
  message(FATAL_ERROR "no GLIBC symbol version found in ${TOVRIN_PACKAGE_PLUGIN}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
