# Read by ctest, after every test is defined: gives each test of the table its COST. Tests of the
# table that this build does not define (other build options) are left out by set_tests_properties.
function(quorlis_test_cost seconds name)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/long_tests.cmake")
