# The libFuzzer programs (ZQ_FUZZ): one per parser of outside input, each in
# the fuzz/ folder beside the code it feeds, with its seed corpus in
# fuzz/corpus/<name>. "cmake --build <dir> --target fuzzers" builds them all;
# scripts/fuzz.sh runs them. <dir>/fuzzers.txt lists each program, its
# corpus, its short run and its input cap for the script.

set(ZQ_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzzers.txt)
file(WRITE ${ZQ_FUZZ_LIST} "")
add_custom_target(fuzzers)

# zq_add_fuzzer(name SOURCES file... LIBS lib... RUNS n [MAX_LEN bytes]): the
# program <name>_fuzz; a short run (CI) takes its corpus and further inputs up
# to n in all, a number kept small for the programs whose every input starts
# threads or writes files. MAX_LEN caps the inputs the fuzzer makes where the
# parser's input is small by nature (default: libFuzzer's, the largest seed).
function(zq_add_fuzzer name)
  cmake_parse_arguments(A "" "RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 0)
  endif()
  set(target ${name}_fuzz)
  add_executable(${target} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${target})
  file(APPEND ${ZQ_FUZZ_LIST} "${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${A_RUNS} ${A_MAX_LEN}\n")
endfunction()

foreach(dir platform managers/controller/usb managers/imaging managers/network managers/storage
            managers/readers plugin/support)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/fuzz/CMakeLists.txt)
    add_subdirectory(${dir}/fuzz)
  endif()
endforeach()
