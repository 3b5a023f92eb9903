# Project-wide compile options and helpers shared by every component.

# ORV_SANITIZE: OFF; ON or "address" (AddressSanitizer + UndefinedBehaviorSanitizer);
# "thread" (ThreadSanitizer, which builds only the tests listed in ORV_TSAN_TESTS).
string(TOLOWER "${ORV_SANITIZE}" orv_sanitize_value)
if(orv_sanitize_value STREQUAL "thread")
  set(ORV_SANITIZER thread)
elseif(orv_sanitize_value STREQUAL "address" OR ORV_SANITIZE)
  set(ORV_SANITIZER address)
else()
  set(ORV_SANITIZER "")
endif()
if(ORV_FUZZ AND ORV_SANITIZER STREQUAL "thread")
  message(FATAL_ERROR "ORV_FUZZ builds with AddressSanitizer; it cannot be combined with ORV_SANITIZE=thread")
endif()

# Test files the ThreadSanitizer configuration builds and runs: regular
# expressions on the path below the source root. These are the layers where
# threads meet; add a pattern here when another one joins them.
set(ORV_TSAN_TESTS
  "^runtime/tests/"
  "^patcher-download/tests/"
  "^patcher-chunker/tests/scan_ahead_stream_"
  "^patcher/tests/(chunk_cache|chunk_download|executor)_"
  "^duskline/(logging|remote_logs|patcher_worker|patch_state)/tests/")

# Unity builds compile the sources of each library and test program in
# batches: the heavy shared templates (Asio, the error variants, GoogleTest)
# are instantiated and optimised once per batch instead of once per file,
# which takes well under half the processor time of a full build. A change to
# one file recompiles its whole batch, so it is meant for full builds (CI).
# The batch files are written by orv_unity_batches (below), not by CMake's own
# unity build: they name their sources relative to the source root, so a
# compiler cache shared by clones in different folders reuses their objects.
option(ORV_UNITY "Compile sources in batches (unity build)" OFF)
# Libraries and programs take larger batches than test programs: each batch
# optimises its own copy of every inline function it uses, while the test
# programs compile without optimisation (below) and their files, written
# apart, are more likely to clash on file-scope names.
# Batches of 48: the sanitizer build (AddressSanitizer with fuzzing, the
# whole of what CI builds there, no compiler cache) took 2,110 s of processor
# time against 2,268 s in batches of 16, built side by side on the same two
# processors; the agent's library alone went from eight batches to three and
# about a fifth less time. An earlier measurement of the patcher's two
# libraries in batches of 32 had found nothing (216 s against 204 s).
set(ORV_UNITY_BATCH_SIZE 48 CACHE STRING "Sources per unity batch of a library or program")
# Test batches of 16: the AddressSanitizer build's test programs took 513 s
# of processor time against 632 s in batches of 8 (no compiler cache, the
# libraries built, five processors). A test file that brings a namespace in
# with a using-directive keeps it inside a namespace of its own, and names
# the patcher's namespaces from the global one: in a batch holding the
# namespace patcher::patch::patcher, a bare `patcher::` after such a
# directive is ambiguous.
set(ORV_UNITY_TEST_BATCH_SIZE 16 CACHE STRING "Sources per unity batch of a test program")

add_library(orv_options INTERFACE)
target_compile_options(orv_options INTERFACE -Wall -Wextra -Wpedantic)
# Every file is compiled for threads (GoogleTest turns it on for the tests
# anyway); the precompiled headers must agree with their users on it.
target_compile_options(orv_options INTERFACE -pthread)
target_link_options(orv_options INTERFACE -pthread)
if(ORV_WERROR)
  target_compile_options(orv_options INTERFACE -Werror)
endif()
# lld links the large test programs several times faster than the default
# linker; it is used whenever the compiler can find it.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ORV_HAVE_LLD)
if(ORV_HAVE_LLD)
  target_link_options(orv_options INTERFACE -fuse-ld=lld)
endif()
target_include_directories(orv_options INTERFACE ${PROJECT_SOURCE_DIR})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The chunker's version-4 gear table is computed at compile time.
  target_compile_options(orv_options INTERFACE -fconstexpr-steps=100000000)
  # libstdc++ 12 marks get_temporary_buffer deprecated in C++23 and uses it
  # inside std::stable_sort; clang reports that inside the system header.
  target_compile_options(orv_options INTERFACE -Wno-deprecated-declarations)
endif()

# Sanitizer builds of type Debug optimise lightly (-O1), as libFuzzer
# recommends for the code its targets exercise; in the AddressSanitizer build
# only that code and its chunking keep it (orv_light_sanitizer_targets, below),
# and the ThreadSanitizer build compiles without optimisation.
set(orv_sanitizer_flags "")
if(ORV_SANITIZER STREQUAL "address")
  set(orv_sanitizer_flags address,undefined)
  target_compile_options(orv_options INTERFACE -fno-sanitize-recover=undefined)
elseif(ORV_SANITIZER STREQUAL "thread")
  set(orv_sanitizer_flags thread)
elseif(ORV_FUZZ)
  set(orv_sanitizer_flags address,undefined)
endif()
# Linking the sanitizer test programs without PIE cut an ASan test process's
# start from about 205 ms to 185 ms (relocations; the leak check at exit is
# another 55 ms), some 15 s of processor time over the ASan tests: left out.
if(orv_sanitizer_flags)
  # ThreadSanitizer's build compiles without optimisation: its tests are the
  # threaded layers' own, short and waiting on each other, and the optimiser
  # took over half of its compile time (the executor's two batches: 154 s at
  # -O1, about 70 s at -O0), against about ten seconds more of test time on
  # two processors.
  if(ORV_SANITIZER STREQUAL "thread")
    target_compile_options(orv_options INTERFACE -fno-omit-frame-pointer)
  else()
    target_compile_options(orv_options INTERFACE -fno-omit-frame-pointer $<$<CONFIG:Debug>:-O1>)
  endif()
  target_link_options(orv_options INTERFACE -fsanitize=${orv_sanitizer_flags})
  if(orv_sanitizer_flags STREQUAL "address,undefined")
    # Test programs (ORV_TEST_PROGRAM, below) leave out
    # UndefinedBehaviorSanitizer's checks of their own code: it is set-up and
    # checks, the code under test sits in the libraries, which keep them all.
    # Measured side by side on one batch, the checks took about three tenths
    # of a test program's compile time.
    target_compile_options(orv_options INTERFACE -fsanitize=address
      $<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORV_TEST_PROGRAM>>>:-fsanitize=undefined>)
  else()
    target_compile_options(orv_options INTERFACE -fsanitize=${orv_sanitizer_flags})
  endif()
  if(ORV_SANITIZER STREQUAL "address")
    # Targets marked ORV_LIGHT (orv_light_sanitizer_targets, below) compile
    # without optimisation here, after the -O1 above.
    target_compile_options(orv_options INTERFACE $<$<BOOL:$<TARGET_PROPERTY:ORV_LIGHT>>:-O0>)
  endif()
  if(ORV_FUZZ)
    # Coverage instrumentation for libFuzzer in the fuzz targets and the
    # libraries they exercise (targets with the property ORV_FUZZ_COVERAGE,
    # set by orv_fuzzer); the rest gets the sanitizer runtime's no-op
    # callbacks, and no fuzzer reaches its code.
    target_compile_options(orv_options INTERFACE
      $<$<BOOL:$<TARGET_PROPERTY:ORV_FUZZ_COVERAGE>>:-fsanitize=fuzzer-no-link>)
  endif()
endif()

# Test programs (targets with the property ORV_TEST_PROGRAM) compile without
# optimisation in every configuration: their own code is set-up and checks,
# the code under test sits in the libraries, which keep their level. The
# optimiser took well over half of the processor time of the tests' batches
# (the Asio coroutines, GoogleTest and error variants they instantiate), and
# the tests run about as fast without it. A later -O wins, so this follows
# the configuration's flags.
target_compile_options(orv_options INTERFACE $<$<BOOL:$<TARGET_PROPERTY:ORV_TEST_PROGRAM>>:-O0>)

# Every program that registers tests (orv_tests) and every fuzz target
# (orv_fuzzer); a configuration that runs only those builds these targets.
add_custom_target(orv_test_programs)
add_custom_target(orv_fuzzers)

# Precompiled headers: the heavy third-party and standard headers most files
# include, parsed once per configuration instead of once per file. Libraries,
# tools and fuzz targets share one header set, test programs a second one
# (the first plus GoogleTest, GoogleMock and nlohmann-json). spdlog is left
# out: one file includes it, and its level macros are meant to be set per
# target, which a shared precompiled copy would silently override.
option(ORV_PCH "Precompile the heavy shared headers" ON)
set(orv_pch_library_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h>)
set(orv_pch_test_headers ${orv_pch_library_headers} <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
if(ORV_PCH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without the timestamp a compiler cache can reuse objects built against
    # an identical precompiled header.
    target_compile_options(orv_options INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  set(orv_pch_source ${PROJECT_BINARY_DIR}/orv_pch/empty.cpp)
  if(NOT EXISTS ${orv_pch_source})
    file(WRITE ${orv_pch_source} "// Carrier of the shared precompiled headers.\n")
  endif()
  # Both carriers are compiled with the definitions every consumer has; a
  # consumer may add definitions of its own.
  add_library(orv_pch_library OBJECT EXCLUDE_FROM_ALL ${orv_pch_source})
  target_link_libraries(orv_pch_library PRIVATE orv_options orv::asio fmt::fmt)
  target_precompile_headers(orv_pch_library PRIVATE ${orv_pch_library_headers})
  if(ORV_FUZZ)
    # The library set once more with libFuzzer's coverage, for the fuzz
    # targets and the libraries they exercise (orv_fuzzer).
    add_library(orv_pch_fuzz OBJECT EXCLUDE_FROM_ALL ${orv_pch_source})
    target_link_libraries(orv_pch_fuzz PRIVATE orv_options orv::asio fmt::fmt)
    target_precompile_headers(orv_pch_fuzz PRIVATE ${orv_pch_library_headers})
    set_target_properties(orv_pch_fuzz PROPERTIES ORV_FUZZ_COVERAGE ON)
  endif()
  if(ORV_SANITIZER STREQUAL "address")
    # The library set once more without optimisation, for the ORV_LIGHT
    # targets (a precompiled header must match its users' optimisation).
    add_library(orv_pch_light OBJECT EXCLUDE_FROM_ALL ${orv_pch_source})
    target_link_libraries(orv_pch_light PRIVATE orv_options orv::asio fmt::fmt)
    target_precompile_headers(orv_pch_light PRIVATE ${orv_pch_library_headers})
    set_target_properties(orv_pch_light PROPERTIES ORV_LIGHT ON)
  endif()
  add_library(orv_pch_test OBJECT EXCLUDE_FROM_ALL ${orv_pch_source})
  # Compiled as its users are (optimisation and instrumentation must match).
  set_target_properties(orv_pch_test PROPERTIES ORV_TEST_PROGRAM ON)
  target_link_libraries(orv_pch_test PRIVATE orv_options orv::asio fmt::fmt GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(orv_pch_test PRIVATE ${orv_pch_test_headers})
endif()

# orv_use_pch(target library|test|fuzz): compile `target` against one of the shared
# precompiled header sets. Sources with their own target flags (for instance
# vector instruction sets) set SKIP_PRECOMPILE_HEADERS.
function(orv_use_pch target kind)
  if(ORV_PCH)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM orv_pch_${kind})
  endif()
endfunction()

# orv_library(name DIR dir FOLDERS ... LIBS ... ONLY ... EXCLUDE ...)
# Builds a static library from every .cpp below `dir` (or, with FOLDERS, below
# each of those folders of `dir`), leaving out tests/, fuzz/ and tool/, every
# path (relative to `dir`) that an EXCLUDE pattern matches and, when ONLY
# patterns are given, every path that none of them matches.
function(orv_library name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;ONLY;EXCLUDE;FOLDERS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # Patterns see paths relative to `dir`, so where the checkout lives (a
  # folder named "tests" or "logging" above it) cannot drop sources.
  if(ARG_FOLDERS)
    set(srcs "")
    foreach(folder IN LISTS ARG_FOLDERS)
      if(NOT IS_DIRECTORY ${ARG_DIR}/${folder})
        message(FATAL_ERROR "orv_library(${name}): no folder ${ARG_DIR}/${folder}")
      endif()
      file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${ARG_DIR} ${ARG_DIR}/${folder}/*.cpp)
      list(APPEND srcs ${found})
    endforeach()
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${ARG_DIR} ${ARG_DIR}/*.cpp)
  endif()
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|fuzz|tool)/")
  if(ARG_ONLY)
    list(JOIN ARG_ONLY "|" only)
    list(FILTER srcs INCLUDE REGEX "${only}")
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  list(TRANSFORM srcs PREPEND ${ARG_DIR}/)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC orv_options ${ARG_LIBS})
    orv_use_pch(${name} library)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE orv_options ${ARG_LIBS})
  endif()
endfunction()

# orv_tests(component LIBS ...)
# One ctest entry per GoogleTest test (ORV_TEST_UNIT "test", the default) or
# per suite ("suite"). Each test process of a sanitizer build pays the
# sanitizer runtime's start and, under AddressSanitizer, the leak check at
# exit: about 0.3 s of processor time, some 330 s over the AddressSanitizer
# tests when each runs alone, which is a third of that phase. The sanitizer
# configurations of scripts/test therefore run each suite in one process; the
# normal one keeps one process per test, which isolates tests and names a
# failing one on its own.
set(ORV_TEST_UNIT test CACHE STRING "What one ctest entry runs: a GoogleTest test or a whole suite")
set_property(CACHE ORV_TEST_UNIT PROPERTY STRINGS test suite)
# orv_discover_tests(program label prefix [split]): registers the tests of
# `program` with ctest, named "<prefix><Suite>.<Test>" (or "<prefix><Suite>");
# the names are listed in the ctest variable <program>_TESTS. The suites
# named in `split` (separated by "|") keep one entry per test also when the
# others run a suite per entry.
function(orv_discover_tests exe label prefix)
  set(split "${ARGV3}")
  if(ORV_TEST_UNIT STREQUAL "suite")
    set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
    add_custom_command(TARGET ${exe} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${exe}> -DTEST_PREFIX=${prefix}
              -DTEST_LABEL=${label} -DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -DTEST_LIST=${exe}_TESTS
              -DCTEST_FILE=${ctest_file} "-DSPLIT_SUITES=${split}" -P ${PROJECT_SOURCE_DIR}/cmake/orv_suite_tests.cmake
      BYPRODUCTS ${ctest_file}
      VERBATIM)
    # ctest reads the file when it exists (a program not built yet has none).
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake)
    file(WRITE ${include_file} "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    gtest_discover_tests(${exe} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}")
  endif()
endfunction()

# Every tests/*_test.cpp of the calling folder joins one GoogleTest program per label:
#   *_integration_test.cpp -> label "integration" (starts local servers or uses real tools)
#   *_e2e_test.cpp         -> label "e2e"
#   any other *_test.cpp   -> label "unit"
# Files in tests/support/ are linked into each of them. The ThreadSanitizer
# configuration keeps only the files ORV_TSAN_TESTS names.
# SLOW lists the component's longest tests (Suite.Name as GoogleTest names
# them), each followed by its rough time in seconds under AddressSanitizer,
# as their ctest COST: ctest starts the costliest tests first, so in a fresh
# build folder, without timings from an earlier run, a long test does not
# start last and run on alone beside idle processors. A name that matches no
# test is ignored.
# SPLIT names suites that run test by test also where every other suite runs
# in one process (ORV_TEST_UNIT "suite"): a suite of long tests in one
# process would otherwise keep one processor busy after the rest are done.
function(orv_tests component)
  cmake_parse_arguments(ARG "" "" "LIBS;SLOW;SPLIT" ${ARGN})
  list(JOIN ARG_SPLIT "|" split)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(ORV_SANITIZER STREQUAL "thread")
    set(chosen "")
    foreach(file IN LISTS all)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
      foreach(pattern IN LISTS ORV_TSAN_TESTS)
        if(rel MATCHES "${pattern}")
          list(APPEND chosen ${file})
          break()
        endif()
      endforeach()
    endforeach()
    set(all ${chosen})
  endif()
  set(integration ${all})
  list(FILTER integration INCLUDE REGEX "_integration_test\\.cpp$")
  set(e2e ${all})
  list(FILTER e2e INCLUDE REGEX "_e2e_test\\.cpp$")
  set(unit ${all})
  list(FILTER unit EXCLUDE REGEX "_(integration|e2e)_test\\.cpp$")
  foreach(label unit integration e2e)
    if(${label})
      set(exe ${component}_${label}_tests)
      add_executable(${exe} ${${label}} ${support})
      set_target_properties(${exe} PROPERTIES ORV_TEST_PROGRAM ON)
      target_link_libraries(${exe} PRIVATE orv_options orv_test_support ${ARG_LIBS} GTest::gmock_main)
      orv_use_pch(${exe} test)
      add_dependencies(orv_test_programs ${exe})
      orv_discover_tests(${exe} ${label} "${component}." "${split}")
    endif()
  endforeach()
  if(ARG_SLOW)
    # Read by ctest after the discovered tests (TEST_INCLUDE_FILES keeps the
    # order of the calls above), whose names each program's discovery lists
    # in <program>_TESTS. Value-parameterised tests carry their parameter
    # after "  # " in the name; SLOW names them without it.
    set(slow "")
    while(ARG_SLOW)
      list(POP_FRONT ARG_SLOW test seconds)
      list(APPEND slow "${component}.${test}" ${seconds})
    endwhile()
    set(lists "")
    foreach(label unit integration e2e)
      if(TARGET ${component}_${label}_tests)
        string(APPEND lists " ${component}_${label}_tests_TESTS")
      endif()
    endforeach()
    set(costs ${CMAKE_CURRENT_BINARY_DIR}/${component}_test_costs.cmake)
    file(CONFIGURE OUTPUT ${costs} CONTENT [==[
set(slow [=[@slow@]=])
foreach(test IN LISTS@lists@)
  string(REGEX REPLACE "  # .*" "" name "${test}")
  # A test's own cost, or, for a whole suite, the sum of its slow tests'.
  set(cost 0)
  set(pairs ${slow})
  while(pairs)
    list(POP_FRONT pairs slow_name seconds)
    string(FIND "${slow_name}" "${name}." at)
    if(slow_name STREQUAL name OR at EQUAL 0)
      math(EXPR cost "${cost} + ${seconds}")
    endif()
  endwhile()
  if(cost GREATER 0)
    set_tests_properties("${test}" PROPERTIES COST ${cost})
  endif()
endforeach()
]==] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${costs})
  endif()
endfunction()

# orv_fuzzer(name SOURCE file LIBS ...): a libFuzzer target, built only with ORV_FUZZ.
function(orv_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE orv_options ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # The target and the libraries it names carry the coverage libFuzzer steers by.
  set_target_properties(${name} PROPERTIES ORV_FUZZ_COVERAGE ON)
  foreach(lib IN LISTS ARG_LIBS)
    get_target_property(real ${lib} ALIASED_TARGET)
    if(NOT real)
      set(real ${lib})
    endif()
    set_target_properties(${real} PROPERTIES ORV_FUZZ_COVERAGE ON)
    orv_use_pch(${real} fuzz)
  endforeach()
  orv_use_pch(${name} fuzz)
  add_dependencies(orv_fuzzers ${name})
endfunction()

# orv_unity_batches(): with ORV_UNITY, replaces the C++ sources of every
# library and program below the source root by batch files in the build tree
# (<build>/orv_unity/<target>/batch_N.cpp), each including up to
# ORV_UNITY_BATCH_SIZE (ORV_UNITY_TEST_BATCH_SIZE for test programs) sources
# by their path relative to the source root. A
# batch file is rewritten only when its content changes. Sources stay out of
# the batches when they have compile flags, definitions or include folders of
# their own (the vector units, for instance), set SKIP_UNITY_BUILD_INCLUSION,
# are generated or lie outside the source root. Called once, after every
# folder has declared its targets.
function(orv_unity_batches)
  if(NOT ORV_UNITY)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${own})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(kept "")
    set(batched "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        list(APPEND kept ${source})
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
      set(own_settings FALSE)
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                       SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY GENERATED)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(own_settings TRUE)
          break()
        endif()
      endforeach()
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build_tree)
      if(NOT inside OR own_settings OR in_build_tree)
        list(APPEND kept ${path})
      else()
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
        list(APPEND batched ${rel})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(out_dir ${PROJECT_BINARY_DIR}/orv_unity/${target})
    get_target_property(test_program ${target} ORV_TEST_PROGRAM)
    if(test_program)
      set(batch_size ${ORV_UNITY_TEST_BATCH_SIZE})
    else()
      set(batch_size ${ORV_UNITY_BATCH_SIZE})
    endif()
    set(index 0)
    while(batched)
      set(content "// Unity batch of ${target}; written by the build system.\n")
      foreach(n RANGE 1 ${batch_size})
        if(NOT batched)
          break()
        endif()
        list(POP_FRONT batched rel)
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      set(batch ${out_dir}/batch_${index}.cpp)
      set(old "")
      if(EXISTS ${batch})
        file(READ ${batch} old)
      endif()
      if(NOT old STREQUAL content)
        file(WRITE ${batch} "${content}")
      endif()
      list(APPEND kept ${batch})
      math(EXPR index "${index} + 1")
    endwhile()
    # Stale batches of a target that shrank would otherwise stay around unused.
    file(GLOB stale ${out_dir}/batch_*.cpp)
    foreach(file IN LISTS stale)
      if(NOT file IN_LIST kept)
        file(REMOVE ${file})
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# orv_light_sanitizer_targets(folder ...): in the AddressSanitizer build, every
# library and program declared below the given folders (test programs are
# unoptimised already) compiles at -O0 instead of -O1. The libraries the fuzz
# targets exercise keep -O1 whatever their folder. The optimiser took about
# two thirds of their compile time there (one of the executor's batches:
# 137 s at -O1, 45 s at -O0), while the tests, which mostly wait on
# processes, sockets and files, took about 5 % longer on two processors (all
# of them: 268 s against 280 s). The chunker keeps -O1: its tests scan many
# megabytes. Called once, after every folder has declared its targets.
function(orv_light_sanitizer_targets)
  if(NOT ORV_SANITIZER STREQUAL "address" OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  foreach(folder IN LISTS ARGN)
    set(dirs ${PROJECT_SOURCE_DIR}/${folder})
    while(dirs)
      list(POP_FRONT dirs dir)
      get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
      list(APPEND dirs ${sub})
      get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(target IN LISTS own)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
          continue()
        endif()
        get_target_property(test_program ${target} ORV_TEST_PROGRAM)
        get_target_property(fuzz ${target} ORV_FUZZ_COVERAGE)
        if(test_program OR fuzz)
          continue()
        endif()
        set_target_properties(${target} PROPERTIES ORV_LIGHT ON)
        get_target_property(pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
        if(pch STREQUAL "orv_pch_library")
          set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM orv_pch_light)
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
