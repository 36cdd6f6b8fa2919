include(GoogleTest)
find_package(GTest REQUIRED)

# Every DIR/<label>_<module>_test.cpp becomes one test program whose tests carry the ctest label
# <label> (protocol, p2p, transfer, directory, presence, relay, ...). <module> names the module the
# program tests (protocol_transfer_state_test: src/transfer/state), with an aspect after it when
# one module has several programs (transfer_send_plan_test, transfer_send_session_test).
function(wisko_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(name ${test} NAME_WE)
    string(REGEX MATCH "^[a-z0-9]+" label ${name})
    add_executable(${name} ${test})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${label}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
