# Dumps the API document and lints it with @redocly/cli; any lint error fails the test.
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${DUMP}" "${WORK}/openapi.json" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dumping the document failed: ${rc}")
endif()
if(NOT EXISTS "${REDOCLY}")
  message(FATAL_ERROR "${REDOCLY} missing: run scripts/setup.sh")
endif()
# Offline and quiet: no telemetry, no update check.
set(ENV{REDOCLY_TELEMETRY} off)
set(ENV{REDOCLY_SUPPRESS_UPDATE_NOTICE} true)
execute_process(
  COMMAND "${REDOCLY}" lint --config "${CONFIG}" "${WORK}/openapi.json"
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "redocly lint found errors (exit ${rc})")
endif()
