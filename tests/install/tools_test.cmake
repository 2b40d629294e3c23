# cmake -DBUILD_DIR=... -DWORK_DIR=... -DPROGRAMS=<name;name...> -P tools_test.cmake
# Installs BUILD_DIR's component "tools" into WORK_DIR/prefix: every program must land in bin/ and
# start from there. Called without its arguments (too many for stereo_step_ratio, which runs the
# excerpt when given none), each must refuse with exit status 2 and name what it wanted.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  --component tools RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install_tools: the install failed (${status}):\n${output}")
endif()

set(expected_refusal_euroc_run "usage: euroc_run DATASET")
set(expected_refusal_euroc_draws "usage: euroc_draws DATASET")
set(expected_refusal_replay_run "usage: replay_run FOLDER")
set(expected_refusal_feature_flight_run "usage: feature_flight_run FOLDER")
set(expected_refusal_calibration_run "no dataset given")
set(expected_refusal_stereo_step_ratio "usage: stereo_step_ratio")
set(arguments_stereo_step_ratio a b c)
foreach(program IN LISTS PROGRAMS)
  set(path ${WORK_DIR}/prefix/bin/${program})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "install_tools: ${program} is not in the prefix's bin/")
  endif()
  if(NOT DEFINED expected_refusal_${program})
    message(FATAL_ERROR "install_tools: no expected refusal for ${program}")
  endif()
  execute_process(COMMAND ${path} ${arguments_${program}} RESULT_VARIABLE status
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "${expected_refusal_${program}}" found)
  if(NOT status EQUAL 2 OR found EQUAL -1)
    message(FATAL_ERROR "install_tools: ${program} from bin/ gave status ${status}:\n${output}")
  endif()
endforeach()
# Only the programs: the component holds no library or header.
file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/prefix ${WORK_DIR}/prefix/*)
list(TRANSFORM PROGRAMS PREPEND "bin/" OUTPUT_VARIABLE expected)
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "install_tools: the component installs ${installed}, not ${expected}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
