# Adds each listed folder that has a CMakeLists.txt, so folders can arrive one issue at a time.
function(qv_add_subdirectories_if_present)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qv_add_test(<name> SOURCES ... LIBS ... [PROPERTIES ...]): one GoogleTest executable registered with
# CTest; PROPERTIES are set on each of its tests.
function(qv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # A program with no main of its own gets the plain one (an archive member, taken only when needed).
  if(NOT TARGET qv_test_main)
    add_library(qv_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/common/TestMain.cpp)
    target_link_libraries(qv_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock qv_test_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  target_compile_definitions(${name} PRIVATE QV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
                                             QV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
                                             QV_COMMON_TEST_DIR="${PROJECT_SOURCE_DIR}/tests/common")
  set(properties)
  if(ARG_PROPERTIES)
    set(properties PROPERTIES ${ARG_PROPERTIES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${properties})
endfunction()

# qv_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program, built in every configuration.
function(qv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()

# qv_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target fuzz_<name> (configure with clang and
# -DQV_FUZZ=ON); its seed corpus lives in tests/fuzz/corpus/<name>/.
function(qv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
