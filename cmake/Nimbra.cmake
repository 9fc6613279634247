# NIMBRA_ONLY: a list of folders (relative to the source root, e.g.
# "platform/base;tests/plat_base") to build alone while others are unfinished.
set(NIMBRA_ONLY "" CACHE STRING "Build only these folders")
function(nimbra_wanted path out)
  set(full "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
  cmake_path(NORMAL_PATH full)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${full})
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(NIMBRA_ONLY STREQUAL "" OR rel IN_LIST NIMBRA_ONLY)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(nimbra_add_subdirs dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      nimbra_wanted(${dir}/${child} want)
      if(want)
        add_subdirectory(${dir}/${child})
      endif()
    endif()
  endforeach()
endfunction()

# nimbra_expose_headers(KEY OUT names...): a folder in the build tree that holds
# links to the named files or folders below include/ and nothing else, so that a
# target sees only the headers of what it links. OUT receives the folder.
function(nimbra_expose_headers key out)
  set(exposed ${CMAKE_BINARY_DIR}/exported_headers/${key})
  file(REMOVE_RECURSE ${exposed})
  foreach(h ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/include/${h})
      message(FATAL_ERROR "${key}: no include/${h}")
    endif()
    get_filename_component(parent ${exposed}/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/include/${h} ${exposed}/${h} SYMBOLIC)
  endforeach()
  set(${out} ${exposed} PARENT_SCOPE)
endfunction()

# Under clang (the CI build) every library's objects reuse one precompiled
# header of the standard headers they share, which take most of a source's
# compile time. The header is built with -pthread, so every user compiles with
# it too (some suites' libraries bring it anyway). gcc builds parse each source
# alone: their compiles also prove that every source includes what it uses.
set(NIMBRA_LIBRARY_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
    <unordered_map> <vector>)
function(nimbra_library_pch target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT TARGET nimbra_library_pch)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nimbra_library_pch.cpp CONTENT "int nimbra_library_pch_anchor;\n")
    add_library(nimbra_library_pch OBJECT ${CMAKE_BINARY_DIR}/nimbra_library_pch.cpp)
    set(headers "")
    foreach(h ${NIMBRA_LIBRARY_PCH_HEADERS})
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(nimbra_library_pch PRIVATE ${headers})
    target_compile_options(nimbra_library_pch PRIVATE -pthread)
  endif()
  target_precompile_headers(${target} REUSE_FROM nimbra_library_pch)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/LateBinding.cmake)

# nimbra_library(NAME SOURCES... [LIBS ...] [PUBLIC_LIBS ...] [INCLUDES dirs...]
#                [DEFINES ...] [HEADERS names...] [WHOLE_STATIC]
#                [NEIGHBOURS modules... NEIGHBOURS_FILE file])
# One deliverable or service: a shared library whose only visible symbols are its
# exports. Its sources build an OBJECT library NAME_objects first; white-box
# tests and fuzz targets link NAME_static (the same objects, archived) instead
# of listing the sources again. Set compile options and private include folders
# on NAME_objects (or pass INCLUDES/DEFINES): the shared target has no sources.
#
# Headers are visible only to targets that link the library:
# - the folder's own include/ (platform/<service>/include/plat/<service>.h, ...);
# - the exported header include/NAME.h of the source root, and HEADERS: further
#   names below include/ (a file or a folder, e.g. oskel), exposed through a
#   folder of links in the build tree that holds only this library's headers.
#
# NEIGHBOURS: the modules the library binds late (the folder's *_neighbours
# list), all in NEIGHBOURS_FILE (relative to the folder); a deliverable's other
# sources may not bind anything late (cmake/LateBinding.cmake). The platform's
# own services are the loader and are not checked.
#
# Binding as Windows binds: calls of the library to its own exports stay inside
# it (-Bsymbolic-functions), and every export carries a version named after the
# library, so a caller linked against this library reaches this library's
# definition even when another library loaded earlier exports the same name.
function(nimbra_library name)
  cmake_parse_arguments(L "WHOLE_STATIC" "NEIGHBOURS_FILE" "SOURCES;LIBS;PUBLIC_LIBS;INCLUDES;DEFINES;HEADERS;NEIGHBOURS"
                        ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT folder MATCHES "^(platform|outside|tests)/")
    nimbra_check_late_binding(${name} ${CMAKE_CURRENT_SOURCE_DIR} "${L_NEIGHBOURS_FILE}" "${L_NEIGHBOURS}")
  endif()
  # Every exported header stands on the platform's base types.
  if(TARGET plat_base AND NOT name STREQUAL "plat_base")
    list(APPEND L_PUBLIC_LIBS plat_base)
  endif()
  set(public_dirs "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include)
    list(APPEND public_dirs ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  set(headers ${L_HEADERS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/include/${name}.h)
    list(APPEND headers ${name}.h)
  endif()
  if(headers)
    nimbra_expose_headers(${name} exposed ${headers})
    list(APPEND public_dirs ${exposed})
  endif()

  # Only the headers, for a library whose own header includes this one's
  # without linking it (NAME_headers).
  add_library(${name}_headers INTERFACE)
  target_include_directories(${name}_headers INTERFACE ${public_dirs})
  if(TARGET plat_base AND NOT name STREQUAL "plat_base")
    target_link_libraries(${name}_headers INTERFACE plat_base)
  endif()

  add_library(${name}_objects OBJECT ${L_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${public_dirs} ${L_INCLUDES})
  target_compile_definitions(${name}_objects PRIVATE ${L_DEFINES})
  # Its trace channel is its name (Nimbra/Common/zrqv_trace.h).
  target_compile_definitions(${name}_objects PRIVATE NIMBRA_LIBRARY="${name}")
  target_link_libraries(${name}_objects PUBLIC ${L_LIBS} ${L_PUBLIC_LIBS})
  nimbra_library_pch(${name}_objects)

  add_library(${name} SHARED)
  target_link_libraries(${name} PRIVATE ${name}_objects PUBLIC ${L_PUBLIC_LIBS})
  # The same objects as a static library: what white-box tests and fuzz targets
  # link (a static library, unlike an OBJECT one, brings what it needs along).
  # WHOLE_STATIC: linked whole, for objects nothing refers to by name (embedded
  # resources that register themselves at load).
  if(L_WHOLE_STATIC)
    add_library(${name}_archive STATIC EXCLUDE_FROM_ALL)
    target_link_libraries(${name}_archive PUBLIC ${name}_objects)
    add_library(${name}_static INTERFACE)
    target_link_libraries(${name}_static INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_archive>")
  else()
    add_library(${name}_static STATIC EXCLUDE_FROM_ALL)
    target_link_libraries(${name}_static PUBLIC ${name}_objects)
  endif()
  target_include_directories(${name} INTERFACE ${public_dirs})
  string(MAKE_C_IDENTIFIER "NIMBRA_${name}" version_node)
  set(version_script ${CMAKE_BINARY_DIR}/version_scripts/${name}.map)
  file(CONFIGURE OUTPUT ${version_script} CONTENT "${version_node} { global: *; };\n")
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions -Wl,--version-script=${version_script})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${version_script})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# Developers who want every case of every program as its own CTest test (to
# run or time one case with ctest -R) turn this on; CI leaves it off.
option(NIMBRA_TESTS_PER_CASE "Register every GoogleTest case as its own CTest test" OFF)
# CI runs the programs that drive windows (those linking the test operator)
# with their cases in a fresh random order each run: a case that leaned on
# what an earlier one left (a display started, a variable set, a dialog's
# state) fails there, and the seed GoogleTest prints names the order again.
option(NIMBRA_SHUFFLE_GUI "Run the window-driving test programs' cases in random order (CI)" OFF)

# nimbra_test(NAME SOURCES... [LIBS libs...] [LABELS labels...] [RESOURCE_LOCK locks...]
#             [ONE_PROCESS [SHARDS n]] [OTHER_FONTS] [COST seconds])
# One GoogleTest program. By default every case is its own CTest test and its
# own process. ONE_PROCESS registers the program as one CTest test that runs all
# its cases in one process (SHARDS n: as n tests, each a GoogleTest shard, so a
# long program still spreads over the cores); each case still prints its name
# and result, which ctest --output-on-failure shows. A case's process start
# (sanitizer run-time, the instrumented libraries, the suite's fixture) is most
# of a short case's time: use ONE_PROCESS wherever the cases do not need a
# process of their own, and say where they do. OTHER_FONTS runs the program
# under a fontconfig that prefers other families than the host's (the pages'
# pictures must not depend on what a machine prefers).
#
# CI's clone has no record of earlier runs, so ctest starts tests in the order
# they were added unless they carry a COST: a long program added late, or the
# chain of tests that share a lock (one pcscd serves the whole machine), would
# otherwise run alone at the end while the other cores idle. COST is a long
# program's rough seconds under CI's sanitizers, so it starts among the first;
# a test holding a lock starts before any, so the chain runs beside the rest.
# A run's temporary files: every test's TMPDIR is one folder of this build
# (short, so that sockets made below it keep their path within the limit),
# emptied when a run starts and removed when it ends, so that no key or file a
# test leaves behind stays on the machine.
string(SHA1 nimbra_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${nimbra_build_hash}" 0 12 nimbra_build_hash)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(NIMBRA_TEST_TMP "$ENV{TMPDIR}/nimbra-run-${nimbra_build_hash}")
else()
  set(NIMBRA_TEST_TMP "/tmp/nimbra-run-${nimbra_build_hash}")
endif()

function(nimbra_test name)
  cmake_parse_arguments(T "ONE_PROCESS;OTHER_FONTS" "SHARDS;COST" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE nimbra_whole_env ${T_LIBS} nimbra_testsupport nimbra_skip_exit GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  # GoogleTest's headers take longer to parse than most tests take to compile:
  # in the unoptimised (sanitizer) build, which CI tests with, they are parsed
  # once into a header every test program reuses. Optimised builds parse them
  # per source: after a precompiled header gcc 12 at -O2 reports false
  # out-of-bounds copies inside std::string.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    if(NOT TARGET nimbra_test_pch)
      file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nimbra_test_pch.cpp CONTENT "int main() { return 0; }\n")
      add_executable(nimbra_test_pch ${CMAKE_BINARY_DIR}/nimbra_test_pch.cpp)
      target_link_libraries(nimbra_test_pch PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(nimbra_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>
                                <filesystem> <fstream> <cstring> <cstdlib> <memory> <algorithm> <thread>)
      target_compile_options(nimbra_test_pch PRIVATE -pthread)
    endif()
    target_precompile_headers(${name} REUSE_FROM nimbra_test_pch)
    # A header is reused only where the macros it saw are the same: the
    # libraries of several suites (pcsc-lite, GTK) compile with -pthread, so
    # every test does.
    target_compile_options(${name} PRIVATE -pthread)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_LAUNCHER)
      # ccache reads gcc's precompiled header through its preprocessed output.
      target_compile_options(${name} PRIVATE -fpch-preprocess)
    endif()
  endif()
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
    if(NOT T_COST)
      set(T_COST 1000)
    endif()
  endif()
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  # Tests that open a display run without the accessibility bridge: there is no
  # session bus under a test's own X server.
  list(APPEND props ENVIRONMENT_MODIFICATION "NO_AT_BRIDGE=set:1")
  # Shared test material is made once per run in a cache this fixture empties first.
  list(APPEND props FIXTURES_REQUIRED nimbra_fixture_cache)
  # A program whose cases passed but some skipped ends with 77
  # (tests/support/skip_exit.cpp): CTest reports it as skipped, not passed.
  list(APPEND props SKIP_RETURN_CODE 77)
  # The run's own temporary folder, and its fixture cache: one run's material
  # only (a program run by hand makes its own).
  set(environment "TMPDIR=${NIMBRA_TEST_TMP}" "NIMBRA_FIXTURE_CACHE=${CMAKE_BINARY_DIR}/test-cache")
  if(NIMBRA_SANITIZE)
    # GTK, GLib and WebKit keep some process-lifetime allocations at exit.
    list(APPEND environment "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan-gui.supp:${NIMBRA_LSAN_OPTIONS}")
  endif()
  if(T_OTHER_FONTS)
    list(APPEND environment "FONTCONFIG_FILE=${PROJECT_SOURCE_DIR}/tests/support/fonts/other-preferences.conf")
  endif()
  if(environment)
    string(REPLACE ";" "\\;" one_value "${environment}")
    list(APPEND props ENVIRONMENT "${one_value}")
  endif()
  # The bound only catches a hang: a case's own TIMEOUT overrides ctest's
  # --timeout, and under the sanitizers on a loaded machine slow cases ran
  # past five minutes.
  if(NIMBRA_SANITIZE)
    set(case_timeout 900)
  else()
    set(case_timeout 300)
  endif()
  if(NOT T_ONE_PROCESS OR NIMBRA_TESTS_PER_CASE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${case_timeout} ${props})
    return()
  endif()
  # A whole program runs its cases one after another: its bound is a hang's,
  # not a case's. No skip expression: the words of a skipped case would hide
  # another's failure. The skip return code comes only when every case that
  # ran passed, so the program reads as skipped and a failure still fails it.
  math(EXPR program_timeout "${case_timeout} * 2")
  # A case alone in its process has no order to shuffle.
  if(NIMBRA_SHUFFLE_GUI AND "plat_testop" IN_LIST T_LIBS)
    list(APPEND environment GTEST_SHUFFLE=1)
  endif()
  set(tests ${name})
  if(T_SHARDS GREATER 1)
    set(tests "")
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      list(APPEND tests ${name}/${i})
    endforeach()
  endif()
  set(i 0)
  foreach(test ${tests})
    add_test(NAME ${test} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # The same properties as each case's, one by one (lists stay lists).
    set_property(TEST ${test} PROPERTY TIMEOUT ${program_timeout})
    set_property(TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION "NO_AT_BRIDGE=set:1")
    set_property(TEST ${test} PROPERTY FIXTURES_REQUIRED nimbra_fixture_cache)
    set_property(TEST ${test} PROPERTY SKIP_RETURN_CODE 77)
    if(T_LABELS)
      set_property(TEST ${test} PROPERTY LABELS ${T_LABELS})
    endif()
    if(T_RESOURCE_LOCK)
      set_property(TEST ${test} PROPERTY RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
    if(T_COST)
      set_property(TEST ${test} PROPERTY COST ${T_COST})
    endif()
    if(environment)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${environment})
    endif()
    if(T_SHARDS GREATER 1)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT GTEST_TOTAL_SHARDS=${T_SHARDS} GTEST_SHARD_INDEX=${i})
      math(EXPR i "${i} + 1")
    endif()
  endforeach()
endfunction()
