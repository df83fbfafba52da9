# cmake -DQEMU=... -DPLUGIN=... -DPROGRAM=... -DLOG=... -DINSTRUCTIONS=N -DSTATUS=S -P CheckCount.cmake
# Runs PROGRAM under QEMU with the counter PLUGIN and fails unless the program exits
# with S (it ran to its end) and the counter reports exactly N instructions on one vCPU.
file(REMOVE ${LOG})
execute_process(COMMAND ${QEMU} -plugin ${PLUGIN} -d plugin -D ${LOG} ${PROGRAM}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 50)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "${PROGRAM} under ${QEMU} ended with ${status}, not ${STATUS}:\n${output}${errors}")
endif()
if(NOT EXISTS ${LOG})
  message(FATAL_ERROR "the counter wrote no log:\n${errors}")
endif()
file(READ ${LOG} report)
set(expected "insncount: total=${INSTRUCTIONS} vcpus=1\n")
if(NOT report STREQUAL expected)
  message(FATAL_ERROR "the counter reported\n${report}instead of\n${expected}")
endif()
message(STATUS "${report}")
