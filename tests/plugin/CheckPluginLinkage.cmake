# What the built Linux plug-in links and where its SVE code lives:
#   cmake -DOBJDUMP=<objdump> -DPLUGIN=<Tovrin.so> [-DSVE_ONLY_IN=<namespace>] -P CheckPluginLinkage.cmake
# - It needs only the C library, the maths library and the dynamic loader: the C++
#   runtime is linked in, and Highway is used as headers alone (no libhwy).
# - With SVE_ONLY_IN: every function with an SVE instruction belongs to that namespace,
#   so that a processor without SVE never runs one outside the path chosen for it (the
#   SVE translation unit could otherwise lend the baseline code a copy of an inline
#   function compiled for SVE).
execute_process(COMMAND ${OBJDUMP} -p ${PLUGIN} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PLUGIN} failed")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
if(NOT needed)
  message(FATAL_ERROR "no NEEDED entry found in ${PLUGIN}")
endif()
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  string(STRIP "${library}" library)
  if(NOT library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
    message(FATAL_ERROR "${PLUGIN} needs ${library}: only the C library, libm and the loader are allowed")
  endif()
  message(STATUS "NEEDED ${library}")
endforeach()

if(SVE_ONLY_IN)
  set(decode "")
  if(OBJDUMP MATCHES "llvm")
    set(decode --mattr=+sve)  # llvm-objdump decodes SVE only when asked
  endif()
  execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${decode} ${PLUGIN} OUTPUT_VARIABLE code
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -d ${PLUGIN} failed")
  endif()
  string(REPLACE ";" "," code "${code}")
  string(REPLACE "\n" ";" lines "${code}")
  set(function "")
  set(sve_functions 0)
  set(reported "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ <([^$].*)>:$")  # not the mapping symbols $x, $d
      set(function "${CMAKE_MATCH_1}")
    elseif(line MATCHES "[\t ](z[0-9]+\\.[bhsdq]|p[0-9]+/[zm]|ptrue|whilelo|whilelt)")
      if(NOT function STREQUAL reported)
        set(reported "${function}")
        math(EXPR sve_functions "${sve_functions} + 1")
        if(NOT function MATCHES "${SVE_ONLY_IN}")
          message(FATAL_ERROR "SVE instruction outside ${SVE_ONLY_IN}, in ${function}:\n${line}")
        endif()
      endif()
    endif()
  endforeach()
  if(sve_functions EQUAL 0)
    message(FATAL_ERROR "no SVE instruction found: is the SVE path built?")
  endif()
  message(STATUS "${sve_functions} functions with SVE instructions, all in ${SVE_ONLY_IN}")
endif()
