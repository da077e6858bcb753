# Shared build policy: warnings, test registration, folder globbing.

# Warnings are errors in our own code only.
function(rack_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
endfunction()

# Sources of one folder, picked up as files are added (CONFIGURE_DEPENDS), so that
# parallel work on different subsystems never edits the same list.
function(rack_glob out)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# rack_add_gtest(NAME SOURCES a.cpp ... LIBS x y LABELS concurrency)
# Each test case runs as its own process (discovered before the run), with its own
# instance root, so cases run in parallel and never share a store.
function(rack_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  rack_warnings(${name})
  include(GoogleTest)
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300 FIXTURES_REQUIRED rack_sections)
endfunction()

# Adds every subdirectory that has a CMakeLists.txt.
function(rack_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# rack_add_fuzz(NAME SOURCES a.cpp ... LIBS x y [SECONDS n] [ARGS -max_len=...])
# A libFuzzer target run by ctest (label "fuzz") for a bounded time. It starts from the
# corpus kept beside its sources (corpus/NAME, read only), writes what it finds new into
# the build directory, and puts any crash or leak input under the build directory too,
# never into the source tree.
set(RACK_FUZZ_SECONDS 20 CACHE STRING "seconds each fuzz target runs under ctest")
function(rack_add_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/support)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  rack_warnings(${name})
  add_dependencies(fuzz_all ${name})
  set(seconds ${RACK_FUZZ_SECONDS})
  if(F_SECONDS)
    set(seconds ${F_SECONDS})
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(found ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${name})
  file(MAKE_DIRECTORY ${seeds} ${found} ${artifacts})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${seconds} -seed=1 -artifact_prefix=${artifacts}/
                   ${F_ARGS} ${found} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
