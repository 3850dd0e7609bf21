# Shared build rules: one static library per module, one test executable per module.

set(ZELVO_DATA_DIR "${PROJECT_SOURCE_DIR}/data")

function(zelvo_apply_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  # GCC 12 (Debian 12's) optimizing C++20 code takes every std::string concatenation it inlines
  # for a write past the string's inline buffer, some eighty false warnings in a build
  # that hide any real one; the sanitizer builds (clang) keep the check, and check at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds)
  endif()
  if(ZELVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ZELVO_SANITIZE)
  string(REPLACE ";" "," _zelvo_san "${ZELVO_SANITIZE}")
  add_compile_options(-fsanitize=${_zelvo_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_zelvo_san})
  # A test run starts the sanitized programs many thousand times. Linked at a fixed address, a
  # program skips the half million relative relocations (and the pages they dirty) that a
  # position-independent one applies at every start: about a quarter of its start-up.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# The fuzz preset instruments every library for coverage, so the libFuzzer targets see into the
# parsers they drive rather than only their own entry function.
if(ZELVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELVO_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The ThreadSanitizer build exists for the areas where threads meet: code that runs threads of
# its own (the kernel objects, the dispatcher, listing helpers, the volume table's notices, the
# services and their monitors, the Task Scheduler service, the event log's writer, the pipe
# servers, the defragmentation engine, the scanners, the statistics service, the tuning scan and the optimizer's scan
# thread) or that such threads call into (the registry, window messages, the start-up units,
# and the shortcut cleaner's plug-ins and problem list, which run no threads of their own but
# are called from its scan and clean workers). Only their tests are built and run there; every test still runs under AddressSanitizer and
# UndefinedBehaviorSanitizer. The browser engine's tests are left out: its threads live in
# libraries built without ThreadSanitizer, which then reports their hand-overs as races.
# Labels left out run no threads of their own and are not called from any: brisko (the
# maintenance starter, its unit and the maintenance program's stand-in, one thread each; their
# processes meet only through the machine's named mutex, registry and task store) among them;
# the Task Scheduler service that starts them runs its threads under tasks.
set(ZELVO_THREAD_LABELS core kernel eventlog files storage services pipes ui registry mftscan
    progstat defrag defragsvc volscan zvapps tuning velocor units linkrit tasks)
set(ZELVO_THREAD_BUILD OFF)
if(ZELVO_SANITIZE MATCHES "thread")
  set(ZELVO_THREAD_BUILD ON)
endif()

# Tests left out of the ThreadSanitizer run. The tables that cut a write path off at every step,
# and the mutation sweeps, run one thread each: ThreadSanitizer has nothing to find there, and they
# are the longest tests by far, so they run under AddressSanitizer and UndefinedBehaviorSanitizer
# only. So do the window tests that lay out wrapped text or draw a whole window (Linkrit's): Qt
# does that work in its own pooled threads, in libraries built without ThreadSanitizer, which then
# reports their hand-overs as races (as with the browser engine).
set(ZELVO_THREAD_SKIP_TESTS "")
if(ZELVO_THREAD_BUILD)
  set(ZELVO_THREAD_SKIP_TESTS "MoveCrashes|NtfsCrashTest|ACrashAtAnyStep|DeterministicMutations|AMoveEndedAtAnyStep|AGroupEndedAnywhere|KilledMover|LongTitlesAndGroupCaptionsWrap|DetailsButtonsShowTheirCaptionsWhole|AServiceGoneBeforeOptimizeAll|LinkritShownWindowTest")
endif()

# True in `out` when a test with `labels` is built in this build.
function(zelvo_test_wanted out labels)
  set(wanted ON)
  if(ZELVO_THREAD_BUILD)
    set(wanted OFF)
    foreach(l IN LISTS labels)
      if(l IN_LIST ZELVO_THREAD_LABELS)
        set(wanted ON)
      endif()
    endforeach()
    if("webengine" IN_LIST labels)
      set(wanted OFF)
    endif()
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# In the ThreadSanitizer build a library is made only when something built there links it.
set(_zelvo_lib_scope "")
if(ZELVO_THREAD_BUILD)
  set(_zelvo_lib_scope EXCLUDE_FROM_ALL)
endif()

# Libraries compiled in batches of sources (one compile per batch parses the shared headers once);
# the sanitizer presets turn it on. A batch shares one file scope, so names local to a source
# (anonymous namespaces, statics) must differ between the sources of a library.
option(ZELVO_UNITY "Compile each library's sources in batches" OFF)

# zelvo_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(zelvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${_zelvo_lib_scope} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  target_compile_definitions(${name} PRIVATE ZELVO_SOURCE_DATA_DIR="${ZELVO_DATA_DIR}"
                                              ZELVO_BUILT_DATA_DIR="${CMAKE_BINARY_DIR}/data")
  zelvo_apply_options(${name})
  if(ZELVO_PCH)
    target_precompile_headers(${name} REUSE_FROM zelvo_library_pch)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZELVO_UNITY})
  zelvo_find_registrations(${name} ${A_SOURCES})
endfunction()

# The registrations a library's sources make with a table below them (Platform/core/Registration.h):
# their anchors, kept on the library for zelvo_link_registrations.
function(zelvo_find_registrations name)
  set(anchors "")
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE)
    if(path MATCHES "\\.cpp$" AND EXISTS "${path}")
      file(STRINGS "${path}" lines REGEX "^ZELVO_REGISTRATION\\(")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^ZELVO_REGISTRATION\\(([A-Za-z0-9_]+)\\).*" "\\1" anchor "${line}")
        list(APPEND anchors ${anchor})
      endforeach()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES ZELVO_REGISTRATIONS "${anchors}")
endfunction()

# Every program and loadable module is linked with the registrations of each library it links, at
# any depth: `--require-defined` takes each one's object into the link whether or not the program
# names anything in it, and fails the link where it cannot. Run once every target exists.
function(zelvo_link_registrations)
  set(pending "${PROJECT_SOURCE_DIR}")
  set(targets "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(here DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${here})
    list(APPEND pending ${subs})
  endwhile()
  set(_zelvo_program_anchors "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    get_target_property(queue ${t} LINK_LIBRARIES)
    set(seen "")
    set(anchors "")
    while(queue)
      list(POP_FRONT queue item)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(NOT TARGET "${item}" OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      get_target_property(dep_type ${item} TYPE)
      if(NOT dep_type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      get_target_property(own ${item} ZELVO_REGISTRATIONS)
      if(own)
        list(APPEND anchors ${own})
      endif()
      get_target_property(more ${item} INTERFACE_LINK_LIBRARIES)
      if(more)
        list(APPEND queue ${more})
      endif()
    endwhile()
    list(REMOVE_DUPLICATES anchors)
    foreach(anchor IN LISTS anchors)
      target_link_options(${t} PRIVATE "LINKER:--require-defined=${anchor}")
      if(type STREQUAL "EXECUTABLE")
        string(APPEND _zelvo_program_anchors "$<TARGET_FILE:${t}>\t${anchor}\n")
      endif()
    endforeach()
  endforeach()
  # What each program must hold, for the release stage's check of the programs users run.
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/program-registrations.tsv" CONTENT "${_zelvo_program_anchors}")
endfunction()

# Lists a built target for `zelvo-machine install` under its Windows name (none: not installed).
function(zelvo_install_as name windows_name)
  if(windows_name)
    set_property(GLOBAL APPEND PROPERTY ZELVO_SUITE_PROGRAMS "${windows_name}\t$<TARGET_FILE:${name}>")
    set_property(GLOBAL APPEND PROPERTY ZELVO_SUITE_TARGETS ${name})
  endif()
endfunction()

# The one list of programs users run: the suite's programs `zelvo-machine install` installs, the
# machine's own programs that its areas and scripts start (the service monitor, the event log's
# writer, the Recorder behind every outside program), and the tools the README shows. The run
# command builds exactly these (target zelvo-programs), and `programs.tsv` in the build folder
# names each one's file, so a program that is used but not built is a failed check rather than a
# script that answers 127.
function(zelvo_run_program name)
  set_property(GLOBAL APPEND PROPERTY ZELVO_RUN_TARGETS ${name})
endfunction()

# zelvo_uses_program(<target> <program> <DEFINE>): <target>'s code starts <program>, which it finds
# where the build made it (<DEFINE>, a path) unless told otherwise; the program joins the list.
function(zelvo_uses_program target program define)
  target_compile_definitions(${target} PRIVATE ${define}="$<TARGET_FILE:${program}>")
  zelvo_run_program(${program})
endfunction()

# zelvo_executable(name SOURCES ... [DEPS ...] [RUN])
# A program of the suite names itself as Windows setup installs it (WINDOWS_NAME ZVProgSt.exe);
# `zelvo-machine install` copies it into the machine's program folder under that name. RUN marks
# a tool users run themselves (the README's commands).
function(zelvo_executable name)
  cmake_parse_arguments(A "RUN" "WINDOWS_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  zelvo_apply_options(${name})
  zelvo_install_as(${name} "${A_WINDOWS_NAME}")
  if(A_RUN OR A_WINDOWS_NAME)
    zelvo_run_program(${name})
  endif()
endfunction()

# zelvo_shared_library(name WINDOWS_NAME <file.dll> EXPORTS <version script> SOURCES ... [DEPS ...])
# An outside library the system loads at run time by its full path. The machine's code it links
# is its own copy and stays hidden: only the names the version script lists are exported.
# `zelvo-machine install` copies it into the machine's program folder under its Windows name.
function(zelvo_shared_library name)
  cmake_parse_arguments(A "" "WINDOWS_NAME;EXPORTS" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${A_EXPORTS}" -Wl,--exclude-libs,ALL
                      -Wl,-Bsymbolic)
  # Every symbol resolved at link time, except under clang's sanitizers: clang links their
  # run-time into the program only, and a loaded module takes it from there.
  if(NOT (ZELVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${A_EXPORTS}")
  zelvo_apply_options(${name})
  zelvo_install_as(${name} "${A_WINDOWS_NAME}")
endfunction()

# Headers nearly every source includes, parsed once per build rather than once per source: one
# precompiled header for every library (position-independent, as they all are) and one for every
# test program (ZELVO_PCH=OFF parses them in each source, as a check that every source includes
# what it uses). Each is made by a target of its own and reused by the others, which the compiler
# accepts because every library, and every test program, is built with the same options; a
# target's own definitions only add to them.
option(ZELVO_PCH "Precompile the headers every source includes" ON)
set(ZELVO_STD_HEADERS <algorithm> <atomic> <cerrno> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <vector> <fcntl.h> <sys/stat.h> <unistd.h>)
function(zelvo_shared_headers)
  if(NOT ZELVO_PCH)
    return()
  endif()
  add_library(zelvo_library_pch STATIC ${_zelvo_lib_scope} ${PROJECT_SOURCE_DIR}/cmake/pch/Library.cpp)
  target_compile_definitions(zelvo_library_pch PRIVATE ZELVO_SOURCE_DATA_DIR="${ZELVO_DATA_DIR}"
                                                          ZELVO_BUILT_DATA_DIR="${CMAKE_BINARY_DIR}/data")
  target_precompile_headers(zelvo_library_pch PRIVATE ${ZELVO_STD_HEADERS})
  zelvo_apply_options(zelvo_library_pch)
  add_executable(zelvo_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch/Test.cpp)
  target_link_libraries(zelvo_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(zelvo_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ZELVO_STD_HEADERS})
  target_compile_options(zelvo_test_pch PRIVATE -fPIC ${ZELVO_TEST_OPTIMIZATION})
  zelvo_apply_options(zelvo_test_pch)
endfunction()

# The sanitizer presets optimize the code tests run (-O1: the libraries and programs, where a test
# spends its time) but compile the tests' own sources without optimizing: two thirds of those
# builds are test sources, which compile in about 40 % less time at -O0 and run briefly
# (docs/ci.md).
set(ZELVO_TEST_OPTIMIZATION "")
if(ZELVO_SANITIZE AND NOT ZELVO_FUZZ)
  set(ZELVO_TEST_OPTIMIZATION -O0)
endif()

function(zelvo_test_headers name)
  # Qt compiles what links it position-independent (-fPIC after -fPIE); every test program is
  # built so, so that one precompiled header suits all of them.
  target_compile_options(${name} PRIVATE -fPIC ${ZELVO_TEST_OPTIMIZATION})
  if(ZELVO_PCH)
    target_precompile_headers(${name} REUSE_FROM zelvo_test_pch)
  endif()
endfunction()

# Test sources are compiled in batches too, but for these, whose local names (fixtures, helpers,
# constants in anonymous namespaces, namespace imports) collide with those of another source of
# the same test program: they are compiled on their own.
include(${CMAKE_CURRENT_LIST_DIR}/TestSourcesAlone.cmake)

# Tests in groups, several tests of one suite per process (cmake/TestGroups.cmake says why): on in
# the sanitizer presets, whose processes are costly to start. The dev preset declares each test on
# its own.
option(ZELVO_TEST_GROUPS "Run several tests of a suite in one process" OFF)
# Measured seconds of each test (tools/test-costs writes them): groups are bounded by them, and
# ctest starts the longest groups first, so a long test listed last does not end a run alone.
set(ZELVO_TEST_COSTS "${CMAKE_CURRENT_LIST_DIR}/TestCosts.txt")
set(ZELVO_TEST_GROUP_SECONDS 60)

# zelvo_test_groups_declare(name timeout labels environment): the ctest-time script that lists the
# program's tests when it is newer than the groups last declared, and declares the groups.
function(zelvo_test_groups_declare name timeout labels environment)
  set(groups "${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_groups_include.cmake")
  set(program "$<TARGET_FILE:${name}>")
  file(GENERATE OUTPUT "${include}" CONTENT
"if(EXISTS [==[${program}]==])
  if(NOT EXISTS [==[${groups}]==] OR
     NOT [==[${groups}]==] IS_NEWER_THAN [==[${program}]==] OR
     NOT [==[${groups}]==] IS_NEWER_THAN [==[${ZELVO_TEST_COSTS}]==] OR
     NOT [==[${groups}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TestGroups.cmake]==])
    zelvo_test_groups(
      PROGRAM [==[${program}]==]
      WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      OUTPUT [==[${groups}]==]
      COSTS [==[${ZELVO_TEST_COSTS}]==]
      LIMIT ${ZELVO_TEST_GROUP_SECONDS}
      TIMEOUT ${timeout}
      SKIP [==[${ZELVO_THREAD_SKIP_TESTS}]==]
      LABELS [==[${labels}]==]
      # The host's account files are compared after the suite (tools/testsupport).
      FIXTURES zelvo_host_account_files
      ENVIRONMENT [==[${environment}]==])
  endif()
  include([==[${groups}]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# zelvo_test(name LABEL label [label ...] SOURCES ... [DEPS ...])
# Each test gets a fresh machine (its fixture copies the template), and a child can re-run the
# binary for one test. In the sanitizer presets several tests of a suite share a process (above).
# A second label marks tests that need something costly (webengine: each starts a browser).
function(zelvo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  list(GET A_LABEL 0 first_label)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  zelvo_test_wanted(wanted "${A_LABEL}")
  if(NOT wanted)
    # Still a target, so a developer can build it by name; neither built nor run by default.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} zelvo_testsupport GTest::gtest GTest::gmock)
    zelvo_apply_options(${name})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} zelvo_testsupport GTest::gtest GTest::gmock)
  zelvo_apply_options(${name})
  zelvo_test_headers(${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZELVO_UNITY})
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    if(rel IN_LIST ZELVO_TEST_SOURCES_ALONE)
      set_source_files_properties(${src} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # A system machine on the host is never a test's machine. Idle-priority threads (the statistics
  # service's collector) run under normal host scheduling, or a machine busy with other tests would
  # keep them waiting for minutes.
  set(test_env "ZELVO_DATA=${ZELVO_DATA_DIR};ZELVO_SYSTEM_MACHINE=${CMAKE_BINARY_DIR}/no-system-machine;ZELVO_HOST_THREAD_PRIORITIES=off")
  if(ZELVO_TEST_GROUPS)
    zelvo_test_groups_declare(${name} "${A_TIMEOUT}" "${A_LABEL}" "${test_env}")
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${first_label}" TIMEOUT ${A_TIMEOUT}
               # The host's account files are compared after the suite (tools/testsupport).
               FIXTURES_REQUIRED zelvo_host_account_files
               ENVIRONMENT "${test_env}")
  # Discovery takes one label; further labels are set on the discovered tests when ctest reads them.
  list(LENGTH A_LABEL label_count)
  if(label_count GREATER 1)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}"
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABEL}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# zelvo_program_data(target): a built program's folder gets its `data` subfolder (a link to the
# shipped data), as the program folder in the machine has after `zelvo-machine install`, so
# "zelvo://data/..." and the suite's data folder resolve the same way in the build tree.
function(zelvo_program_data target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink "${ZELVO_DATA_DIR}" "$<TARGET_FILE_DIR:${target}>/data")
endfunction()

# zelvo_benchmark(name SOURCES ... [DEPS ...]): built only when Google Benchmark is present.
function(zelvo_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  # Benchmarks time the optimised build; the ThreadSanitizer build has no use for them.
  set(scope "")
  if(ZELVO_THREAD_BUILD)
    set(scope EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${scope} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} zelvo_testsupport benchmark::benchmark)
  zelvo_apply_options(${name})
endfunction()

# zelvo_fuzzer(name SOURCES ... [DEPS ...]): a libFuzzer target, built only with clang, and by
# default only in the fuzz preset, whose libraries are instrumented for it. The tests run the
# same entry over mutated inputs with every compiler.
function(zelvo_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(scope "")
  if(NOT ZELVO_FUZZ)
    set(scope EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${scope} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every module folder that has a CMakeLists.txt. Linking by target name works across
# folder order, so a new module needs no edit here.
function(zelvo_add_modules)
  set(patterns
    Platform/* Outside/* Components/* Units
    Services/ProgramStatisticsSvc Services/ZVDefrag/Server/*
    Velocor/* Linkrit BriskoStarter ZVInstallHelper tools/*)
  foreach(p IN LISTS patterns)
    file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${p}")
    list(SORT dirs)
    foreach(d IN LISTS dirs)
      if(IS_DIRECTORY "${d}" AND EXISTS "${d}/CMakeLists.txt")
        add_subdirectory("${d}")
      endif()
    endforeach()
  endforeach()
  # The suite's programs as built, for `zelvo-machine install`: "<Windows name>\t<built file>".
  get_property(programs GLOBAL PROPERTY ZELVO_SUITE_PROGRAMS)
  get_property(targets GLOBAL PROPERTY ZELVO_SUITE_TARGETS)
  string(JOIN "\n" content ${programs})
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/suite-programs.tsv" CONTENT "${content}\n")
  if(targets)
    add_dependencies(zelvo-machine ${targets})
  endif()
  get_property(run GLOBAL PROPERTY ZELVO_RUN_TARGETS)
  list(APPEND run ${targets})
  list(REMOVE_DUPLICATES run)
  list(SORT run)
  add_custom_target(zelvo-programs)
  add_dependencies(zelvo-programs ${run})
  set(rows "")
  foreach(t IN LISTS run)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
      string(APPEND rows "${t}\t$<TARGET_FILE:${t}>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/programs.tsv" CONTENT "${rows}")
  zelvo_link_registrations()
endfunction()
