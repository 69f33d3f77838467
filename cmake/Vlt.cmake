# One way to declare every library, program, test, benchmark and fuzzer.

# vlt_library(NAME SOURCES ... [DEPS ...] [INCLUDES ...])
function(vlt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
endfunction()

# vlt_program(NAME SOURCES ... [DEPS ...])
function(vlt_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# vlt_test(NAME SOURCES ... [DEPS ...] [PROGRAMS ...])
# Each test case runs in its own process with its own machine root.
# PROGRAMS are targets the test starts; their paths reach it as VLT_BIN_DIR.
function(vlt_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vlttesting)
  if(A_PROGRAMS)
    add_dependencies(${name} ${A_PROGRAMS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "VLT_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# vlt_benchmark(NAME SOURCES ... [DEPS ...]): built always, run by scripts/bench.sh.
function(vlt_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vlt_fuzzer(NAME SOURCES ... [DEPS ...])
# With VLT_FUZZ a libFuzzer binary; otherwise a replayer of the kept inputs in
# fuzz/corpus/NAME, registered with CTest so every kept input runs in CI.
function(vlt_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(VLT_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE vltfuzzreplay)
    add_test(NAME ${name}.replay
             COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(${name}.replay PROPERTIES TIMEOUT 300)
  endif()
endfunction()
