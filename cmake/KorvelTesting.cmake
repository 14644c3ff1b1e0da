# korvel_add_gtest(NAME n LABELS l... SOURCES s... LIBS lib... [PROPERTIES name value...])
# One GoogleTest executable per area; each test case becomes a CTest test with the labels.
function(korvel_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  korvel_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Where tests find their fixtures and put what a reviewer looks at (screenshots).
  target_compile_definitions(${T_NAME} PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The user's data folder (key folders among it) is one of the build tree's for every
  # test: no test reaches the real one.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT_MODIFICATION XDG_DATA_HOME=set:${CMAKE_CURRENT_BINARY_DIR}/xdg-data ${T_PROPERTIES})
  # The labels are set on the discovered tests by a script that runs after discovery:
  # gtest_discover_tests would split a list of labels into separate properties.
  set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${_labels_file}
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
endfunction()
