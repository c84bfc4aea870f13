# trell_add_library(name [LIBS ...]): one static library from every .cc below the
# calling folder (fuzz and test sources live elsewhere).
function(trell_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# gcc 12 reports std::string internals inlined into test bodies as out of bounds (false
# positives of its -O2 flow analysis); library code keeps these warnings as errors.
# They quiet gcc only: clang reports most of them as unknown, an error under -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TRELL_TEST_WARNING_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-restrict)
else()
  set(TRELL_TEST_WARNING_OPTIONS "")
endif()
# Test sources (most of what is compiled) build at -O0, which halves their compile time on small
# CI machines; the code under test keeps the build's own optimisation.
set(TRELL_TEST_COMPILE_OPTIONS ${TRELL_TEST_WARNING_OPTIONS} -O0)

# trell_add_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# Every test runs with its own root prefix, so nothing touches the real system folders.
function(trell_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET trell_test_pch_host)
    target_precompile_headers(${name} REUSE_FROM trell_test_pch_host)
  endif()
  target_compile_options(${name} PRIVATE ${TRELL_TEST_COMPILE_OPTIONS})
  if(TARGET trell_test_dirs)
    target_link_libraries(${name} PRIVATE trell_test_dirs)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(root ${CMAKE_BINARY_DIR}/testroot/${name})
  add_test(NAME ${name} COMMAND ${name})
  # no_setuid_file_left (tests/CMakeLists.txt) runs once every test has ended.
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    FIXTURES_REQUIRED test_files
    ENVIRONMENT "TRELL_ROOT=${root};TRELL_SOURCE_DIR=${CMAKE_SOURCE_DIR};TRELL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    trell_label_test(${name} ${name})
  endif()
endfunction()

# trell_label_test(test target): the program `target` that `test` runs joins the build target of
# each label the test carries (<label>_tests, made with the first test of that label), so that
# `scripts/test --label L` builds every test of L and nothing else. trell_add_test and
# trell_add_fuzz_target call it; a test added with add_test and labelled by hand must too.
function(trell_label_test test target)
  get_test_property(${test} LABELS labels)
  foreach(label ${labels})
    if(NOT TARGET ${label}_tests)
      add_custom_target(${label}_tests)
    endif()
    add_dependencies(${label}_tests ${target})
  endforeach()
endfunction()

# trell_add_fuzz_target(name SOURCE file CORPUS dirs... LIBS libs... [RUN_ARGS flags...]
#                       [LEAKS_IN_REPLAY]): the replay of the seed corpus is an ordinary test with
# any compiler; the libFuzzer binary itself is built only with clang and TRELL_FUZZ. RUN_ARGS go
# to the fuzzing run only, never to the replay. LEAKS_IN_REPLAY: for a target whose background
# threads open what the inputs use, the run checks no leaks after each input (it would see those
# threads' half-made objects); what the run learnt is replayed afterwards, the leaks checked at
# the replay's exit, once the threads have ended.
function(trell_add_fuzz_target name)
  cmake_parse_arguments(ARG "LEAKS_IN_REPLAY" "SOURCE" "CORPUS;LIBS;RUN_ARGS" ${ARGN})
  # The replay's main is compiled once for all fuzz targets.
  if(NOT TARGET trell_fuzz_replay_main)
    add_library(trell_fuzz_replay_main STATIC ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
  endif()
  add_executable(${name}_replay ${ARG_SOURCE})
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} trell_fuzz_replay_main)
  # Started by hand, the replay gets the root prefix ctest gives it, as every test binary does.
  if(TARGET trell_test_dirs)
    target_link_libraries(${name}_replay PRIVATE trell_test_dirs)
  endif()
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES TIMEOUT 300
    ENVIRONMENT "TRELL_ROOT=${CMAKE_BINARY_DIR}/testroot/${name}_replay")
  if(TRELL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} -fsanitize=fuzzer)
    if(NOT TARGET fuzz_targets)
      add_custom_target(fuzz_targets)
    endif()
    add_dependencies(fuzz_targets ${name})
    # A short run on top of the seeds, in every fuzz build: any finding fails the test. What it
    # learns goes to a folder of the build tree, never into the seed folders.
    set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
    file(MAKE_DIRECTORY ${work}/corpus)
    set(run_args ${ARG_RUN_ARGS})
    if(ARG_LEAKS_IN_REPLAY)
      list(APPEND run_args -detect_leaks=0)
    endif()
    add_test(NAME ${name}_run COMMAND ${name} -max_total_time=${TRELL_FUZZ_SECONDS} -timeout=60
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${work}/ ${run_args}
      ${work}/corpus ${ARG_CORPUS})
    set_tests_properties(${name}_run PROPERTIES LABELS fuzz TIMEOUT 300
      ENVIRONMENT "TRELL_ROOT=${CMAKE_BINARY_DIR}/testroot/${name}_run")
    trell_label_test(${name}_run ${name})
    if(ARG_LEAKS_IN_REPLAY)
      add_test(NAME ${name}_run_leaks COMMAND ${name}_replay ${work}/corpus ${ARG_CORPUS})
      set_tests_properties(${name}_run_leaks PROPERTIES LABELS fuzz TIMEOUT 300
        DEPENDS ${name}_run
        ENVIRONMENT "TRELL_ROOT=${CMAKE_BINARY_DIR}/testroot/${name}_run_leaks")
      trell_label_test(${name}_run_leaks ${name}_replay)
    endif()
  endif()
endfunction()

# Coverage feedback needs the libraries under test instrumented too.
function(trell_instrument_for_fuzzing)
  if(TRELL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(lib ${ARGN})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
      target_link_options(${lib} INTERFACE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
endfunction()

# trell_add_folder_tests(prefix SOURCES extra... LIBS libs...): one test binary per *_test.cc of
# the calling folder, named prefix_<file>; files named *_threads_test.cc carry the "threads" label.
function(trell_add_folder_tests prefix)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(labels "")
    if(n MATCHES "_threads_test$")
      set(labels threads)
    endif()
    trell_add_test(${prefix}_${n} SOURCES ${t} ${ARG_SOURCES} LIBS ${ARG_LIBS} LABELS ${labels})
  endforeach()
endfunction()
