# Headers that nearly every test program includes, compiled once per build
# configuration into a precompiled header that all test programs share
# (zq_test_program). Parsing them is a large part of compiling a test.
set(ZQ_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h>
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread>
  <vector>)

# zq_build_tool(target): a program that the build itself runs. It is built
# without the sanitizers: they would find nothing the test programs do not, and
# they make it many times slower.
function(zq_build_tool target)
  # A tool linked with the project's own (instrumented) libraries keeps the
  # sanitizers' run-time libraries.
  set(properties COMPILE_OPTIONS LINK_OPTIONS)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  foreach(library IN LISTS libraries)
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      if(NOT imported)
        set(properties COMPILE_OPTIONS)
      endif()
    endif()
  endforeach()
  foreach(property IN LISTS properties)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()

# zq_tests_wanted(out): whether the calling folder's test programs belong to
# this build: every folder when ZQ_TEST_FOLDERS is empty, otherwise the listed
# folders (relative to the top) and those below them.
function(zq_tests_wanted out)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  zq_folder_wanted("${here}" wanted)
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# zq_folder_wanted(folder out): the same for a folder given relative to the top.
function(zq_folder_wanted here out)
  set(wanted FALSE)
  if(NOT ZQ_TEST_FOLDERS)
    set(wanted TRUE)
  else()
    foreach(folder IN LISTS ZQ_TEST_FOLDERS)
      if(here STREQUAL folder OR here MATCHES "^${folder}/")
        set(wanted TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# zq_test_program(target): what every GoogleTest program of the project shares:
# the project's main, GoogleTest, ZQ_TEST_COMPILE_OPTIONS (or, for the
# ZQ_TEST_COMPUTE_PROGRAMS, ZQ_TEST_COMPUTE_COMPILE_OPTIONS) and the
# precompiled test headers. The first call for a set of options makes the
# program that owns their precompiled header (GCC takes a header only with the
# optimisation level it was compiled at); it is an executable like the tests.
# Qt's targets hand -fPIC to the programs that link them, and GCC refuses a
# header built with other code-generation options, so the owners and every
# test program compile with -fPIC.
function(zq_test_program target)
  set(options ${ZQ_TEST_COMPILE_OPTIONS})
  set(owner zq_test_headers)
  if(target IN_LIST ZQ_TEST_COMPUTE_PROGRAMS AND NOT ZQ_TEST_COMPUTE_COMPILE_OPTIONS STREQUAL ZQ_TEST_COMPILE_OPTIONS)
    set(options ${ZQ_TEST_COMPUTE_COMPILE_OPTIONS})
    set(owner zq_test_headers_compute)
  endif()
  target_link_libraries(${target} PRIVATE zqtestmain GTest::gmock GTest::gtest Threads::Threads)
  target_compile_options(${target} PRIVATE ${options} -fPIC)
  if(NOT ZQ_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT TARGET ${owner})
    set(source ${CMAKE_BINARY_DIR}/${owner}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The owner of the test programs' precompiled header.\n")
    add_executable(${owner} EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${owner} PRIVATE zqtestmain GTest::gmock GTest::gtest Threads::Threads)
    target_compile_options(${owner} PRIVATE ${options} -fPIC)
    target_precompile_headers(${owner} PRIVATE ${ZQ_TEST_PRECOMPILED_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# zq_add_tests(PREFIX name LIBS lib... [LABELS label...] [EXCLUDE file...] [TIMEOUT seconds]
#              [EACH_APART] [APART pattern...] [BATCHES n])
# Every *_test.cpp beside the calling CMakeLists.txt (but the EXCLUDE ones) joins one test program of
# the folder, PREFIX_tests, linked with LIBS and GoogleTest and compiled as a
# unity build (ZQ_TEST_UNITY_BATCH files to a compilation), its cases
# registered with CTest (with the given labels, each entry ended after TIMEOUT
# seconds, 300 unless given). Outside ZQ_TEST_FOLDERS the
# program is defined but neither built nor registered.
#
# Each case is an entry of its own, unless ZQ_TEST_BATCHES is on: then the
# program is BATCHES entries (one per ZQ_TEST_FILES_PER_BATCH test files unless
# given), <program>[i/n], each running one GoogleTest shard of its cases in one
# process. Cases that need a fresh process (the APART GoogleTest patterns, and
# those of ZQ_TEST_APART) stay entries of their own, and all of them do with
# EACH_APART.
#
# One program per folder, not per file, because compiling, linking and listing
# a test program costs far more than its own code: the files of a folder share
# the headers and the template instances they use. The price: file-local names
# (anonymous namespaces, static functions) must differ between the test files
# of a folder.
#
# What a folder adds to the program of one file, under that file's old name
# PREFIX_<file> (compile definitions, include folders, sources, options,
# libraries, dependencies), goes to the folder's program once the folder's
# CMakeLists.txt is done.
function(zq_add_tests)
  cmake_parse_arguments(A "EACH_APART" "PREFIX;TIMEOUT;BATCHES" "LIBS;LABELS;EXCLUDE;APART" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  zq_tests_wanted(wanted)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(excluded IN LISTS A_EXCLUDE)
    get_filename_component(excluded ${excluded} ABSOLUTE)
    list(REMOVE_ITEM tests ${excluded})
  endforeach()
  if(NOT tests)
    return()
  endif()
  set(program ${A_PREFIX}_tests)
  if(wanted)
    add_executable(${program} ${tests})
  else()
    add_executable(${program} EXCLUDE_FROM_ALL ${tests})
  endif()
  target_link_libraries(${program} PRIVATE ${A_LIBS})
  zq_test_program(${program})
  zq_test_unity(${program})
  set(stand_ins)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    # Never built: it only collects what the folder adds for this file.
    add_library(${A_PREFIX}_${n} OBJECT EXCLUDE_FROM_ALL ${t})
    list(APPEND stand_ins ${A_PREFIX}_${n})
  endforeach()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zq_merge_test_targets ${program} ${stand_ins})")
  if(NOT wanted)
    return()
  endif()
  if(NOT ZQ_TEST_BATCHES OR A_EACH_APART)
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "ZQ_OBJECT_PREFIX=${program}_" LABELS "${A_LABELS}")
    return()
  endif()
  if(NOT A_BATCHES)
    list(LENGTH tests files)
    math(EXPR A_BATCHES "(${files} + ${ZQ_TEST_FILES_PER_BATCH} - 1) / ${ZQ_TEST_FILES_PER_BATCH}")
  endif()
  zq_add_test_batches(${program} ${A_BATCHES} ${A_TIMEOUT} "${A_LABELS}" ${A_APART} ${ZQ_TEST_APART})
endfunction()

# zq_add_test_batches(program batches timeout labels [pattern...]): registers
# a test program as `batches` CTest entries, <program>[i/n], each running the
# i-th GoogleTest shard of its cases (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX),
# and the cases matching a pattern as entries of their own, left out of the
# shards. A failing case is named in the entry's output, as GoogleTest reports
# it; one that crashes the process is the last one started there.
function(zq_add_test_batches program batches timeout labels)
  list(JOIN ARGN ":" apart)
  set(filter)
  if(apart)
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 TEST_FILTER "${apart}"
      PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "ZQ_OBJECT_PREFIX=${program}_" LABELS "${labels}")
    set(filter "--gtest_filter=-${apart}")
  endif()
  foreach(i RANGE 1 ${batches})
    math(EXPR index "${i} - 1")
    set(name "${program}[${i}/${batches}]")
    add_test(NAME ${name} COMMAND ${program} ${filter})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}"
      ENVIRONMENT "ZQ_OBJECT_PREFIX=${program}_;GTEST_TOTAL_SHARDS=${batches};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# zq_test_unity(target): compile a test program's own sources as a unity
# build, ZQ_TEST_UNITY_BATCH files to a compilation. Generated sources (packed
# files) stay out of it.
function(zq_test_unity target)
  if(ZQ_TEST_UNITY_BATCH EQUAL 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZQ_TEST_UNITY_BATCH})
endfunction()

# zq_merge_test_targets(program stand_in...): moves what the folder gave the
# stand-ins of zq_add_tests to the folder's program.
function(zq_merge_test_targets program)
  foreach(stand_in IN LISTS ARGN)
    foreach(property IN ITEMS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_OPTIONS LINK_LIBRARIES)
      get_target_property(values ${stand_in} ${property})
      if(values)
        set_property(TARGET ${program} APPEND PROPERTY ${property} ${values})
      endif()
    endforeach()
    get_target_property(sources ${stand_in} SOURCES)
    list(POP_FRONT sources own)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<TARGET_OBJECTS:")
        target_sources(${program} PRIVATE ${source})
      else()
        get_filename_component(source ${source} ABSOLUTE)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        target_sources(${program} PRIVATE ${source})
      endif()
    endforeach()
    set_property(TARGET ${stand_in} PROPERTY SOURCES ${own})
    get_target_property(dependencies ${stand_in} MANUALLY_ADDED_DEPENDENCIES)
    if(dependencies)
      add_dependencies(${program} ${dependencies})
    endif()
  endforeach()
endfunction()

# zq_add_benchmarks(PREFIX name LIBS lib...): every *_bench.cpp becomes a
# Google Benchmark program; benchmarks are never registered as tests.
function(zq_add_benchmarks)
  if(NOT ZQ_BENCHMARKS)
    return()
  endif()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(b IN LISTS benches)
    get_filename_component(n ${b} NAME_WE)
    add_executable(${A_PREFIX}_${n} ${b})
    target_link_libraries(${A_PREFIX}_${n} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()

# zq_subsystem_library(target PREFIX name [LIBS lib...]): a static library of
# every *.cpp beside the calling CMakeLists.txt but the tests and benchmarks,
# with the folder's tests and benchmarks linked against it. A folder with no
# sources yet makes nothing.
function(zq_subsystem_library target)
  cmake_parse_arguments(A "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|bench)\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC zqplatform ${A_LIBS})
  zq_add_tests(PREFIX ${A_PREFIX} LIBS ${target})
  zq_add_benchmarks(PREFIX ${A_PREFIX} LIBS ${target})
endfunction()
