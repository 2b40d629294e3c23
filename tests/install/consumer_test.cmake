# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE_DIR=... -DCXX_COMPILER=... [-DCXX_FLAGS=...]
#       -DEXCERPT_DIR=... -DTEST_NAME=... -DPROGRAM=... -DEXPECTED=... -P consumer_test.cmake
# Installs BUILD_DIR's engine (the C++ part) into WORK_DIR/prefix, builds the consumer examples
# against it in WORK_DIR/build and runs the example PROGRAM on the EuRoC excerpt; it must succeed
# and print what matches the regular expression EXPECTED.
if(NOT EXISTS ${EXCERPT_DIR}/calibration.json)
  message("${TEST_NAME}: skipped, the recording ${EXCERPT_DIR} is absent")
  return()
endif()

# Runs one step; a failure ends the test with the step's output.
function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TEST_NAME}: ${name} failed (${status}):\n${output}")
  endif()
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run_step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  --component development)
run_step(configure ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=Release)
run_step(build ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run_step(run ${WORK_DIR}/build/${PROGRAM} ${EXCERPT_DIR} ${EXCERPT_DIR}/calibration.json)
message("${step_output}")
if(NOT step_output MATCHES "${EXPECTED}")
  message(FATAL_ERROR "${TEST_NAME}: the output does not match ${EXPECTED}")
endif()
# The prefix must hold no private header.
file(GLOB_RECURSE installed_headers RELATIVE ${WORK_DIR}/prefix/include ${WORK_DIR}/prefix/include/*)
foreach(header IN LISTS installed_headers)
  if(NOT header MATCHES "^quorlis/[a-z_]+\\.h$")
    message(FATAL_ERROR "${TEST_NAME}: the install holds ${header}, not a public header")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
