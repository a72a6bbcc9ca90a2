# skelmir_module(NAME [DEPS target...])
#
# Declares the module in the current directory: a static library
# `skelmir_<NAME>` built from every *.cc file except the tests, and, when tests
# are on, one test binary `<NAME>_test` built from every *_test.cc file with
# each test case registered in CTest. Test helpers shared by the module's tests
# live in files named *_testutil.cc; helpers shared by all modules' tests live
# in the testutil module, which every test binary links.
function(skelmir_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  file(GLOB testutils CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cc")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(testutils)
    list(REMOVE_ITEM sources ${testutils})
  endif()
  add_library(skelmir_${name} STATIC ${sources})
  target_include_directories(skelmir_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(skelmir_${name} PUBLIC ${ARG_DEPS})
  if(SKELMIR_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests} ${testutils})
    target_link_libraries(${name}_test PRIVATE skelmir_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main Threads::Threads)
    # Helpers every module's tests share (temporary directories and the
    # like) live in src/testutil/. Linking by name works whatever order the
    # modules are declared in.
    if(EXISTS "${PROJECT_SOURCE_DIR}/src/testutil/CMakeLists.txt" AND
       NOT name STREQUAL "testutil")
      target_link_libraries(${name}_test PRIVATE skelmir_testutil)
    endif()
    target_compile_definitions(${name}_test PRIVATE
      SKELMIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "SKELMIR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
