# zq_add_tests(PREFIX name LIBS lib... [LABELS label...])
# Every *_test.cpp beside the calling CMakeLists.txt becomes its own test program
# named PREFIX_<file>, linked with LIBS and GoogleTest, its cases registered with
# CTest (with the given labels).
function(zq_add_tests)
  cmake_parse_arguments(A "" "PREFIX" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    set(target ${A_PREFIX}_${n})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${A_LIBS} zqtestmain GTest::gmock GTest::gtest Threads::Threads)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "ZQ_OBJECT_PREFIX=${target}_" LABELS "${A_LABELS}")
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
