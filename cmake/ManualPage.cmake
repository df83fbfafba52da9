# Run at build time (cmake -P): writes OUTPUT, the gzipped manual page of PROGRAM, with
# help2man from the program's --help output and the sections in INCLUDE. The version
# comes from the program's --version where it answers with VERSION; otherwise help2man
# is given VERSION. The page's date is the packages' time stamp (EPOCH_FILE), so the
# same sources give the same page.
foreach(variable HELP2MAN PROGRAM VERSION INCLUDE EPOCH_FILE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "ManualPage.cmake needs -D${variable}=...")
  endif()
endforeach()
file(STRINGS ${EPOCH_FILE} epoch LIMIT_COUNT 1)

execute_process(COMMAND ${PROGRAM} --version RESULT_VARIABLE status OUTPUT_VARIABLE answer ERROR_QUIET)
string(FIND "${answer}" "${VERSION}" found)
set(version_option)
if(NOT status EQUAL 0 OR found EQUAL -1)
  set(version_option --version-string=${VERSION})
endif()

set(page ${OUTPUT}.tmp)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch} LC_ALL=C.UTF-8
          ${HELP2MAN} --no-info --no-discard-stderr --section=1
          "--name=render audio files through a VST 2 plug-in" --include=${INCLUDE} ${version_option}
          --output=${page} ${PROGRAM}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
execute_process(COMMAND gzip -9n -c ${page} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
file(REMOVE ${page})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on the manual page")
endif()
