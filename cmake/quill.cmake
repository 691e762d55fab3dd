# quill_module(name SOURCES ... LIBS ...): one static library quill_<name> of the
# back end, recorded so that `desktop` and the program link it.
function(quill_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(quill_${name} STATIC ${M_SOURCES})
  target_include_directories(quill_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quill_${name} PUBLIC ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUILL_MODULES quill_${name})
endfunction()

# quill_tests(suite files... LIBS ...): one GoogleTest binary per subsystem.
function(quill_tests suite)
  if(NOT QUILL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(test_${suite} ${T_UNPARSED_ARGUMENTS})
  target_include_directories(test_${suite} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(test_${suite} PRIVATE ${T_LIBS} quill_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${suite} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
