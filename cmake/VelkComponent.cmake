# velk_component(NAME DIR [DEPS ...]) makes the library velk_<NAME> from DIR/*.cpp and,
# when tests are on, the program velk_<NAME>_test from tests/DIR/*_test.cpp.
# Pass LABELS to tag the tests (for example "db" for tests that need the private MariaDB).
function(velk_component name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(velk_${name} STATIC ${sources})
    target_include_directories(velk_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(velk_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    # Not written yet, or header-only.
    add_library(velk_${name} INTERFACE)
    target_include_directories(velk_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(velk_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()

  if(VELK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    if(tests)
      add_executable(velk_${name}_test ${tests})
      target_link_libraries(velk_${name}_test PRIVATE velk_${name} velk_test_support ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      set(props)
      if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
      endif()
      if("db" IN_LIST ARG_LABELS)
        list(APPEND props FIXTURES_REQUIRED mariadb)
      endif()
      gtest_discover_tests(velk_${name}_test
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        DISCOVERY_TIMEOUT 30
        NO_PRETTY_VALUES
        PROPERTIES ENVIRONMENT "TZ=Europe/Berlin" ENVIRONMENT_MODIFICATION "VELK_TEST_DB_DIR=set:${PROJECT_BINARY_DIR}/test-mariadb" ${props})
    endif()
  endif()
endfunction()
