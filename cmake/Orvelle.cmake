# Helpers shared by the subsystems' CMakeLists.txt.

# orvelle_add_test(NAME SOURCES... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered with ctest. Labels pick the sanitizer runs of
# scripts/test: every test runs in the plain and the ASan/UBSan build; those labelled
# "tsan" run again in the ThreadSanitizer build, which builds only their targets: the test is
# named after its executable, and a program or library that it starts at run time must be one
# of its dependencies (add_dependencies).
function(orvelle_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# orvelle_add_fuzzer(NAME SOURCE CORPUS_DIR [LIBS ...])
# A libFuzzer target (only with ORVELLE_FUZZ) plus a short ctest run over its seed corpus,
# labelled "fuzz". scripts/fuzz runs the same binaries for longer.
function(orvelle_add_fuzzer name source corpus)
  if(NOT ORVELLE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env bash -c
      "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=\${ORVELLE_FUZZ_SECONDS:-5} -print_final_stats=1 '${work}' '${corpus}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# orvelle_add_subfolders()
# Adds every subfolder of the calling folder that has a CMakeLists.txt, in name order: each is
# one target group of its own (a tool, a benchmark, a fuzzer).
function(orvelle_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# orvelle_hide_symbols(TARGET)
# Code that goes into a component library: hidden by default, inline functions included.
function(orvelle_hide_symbols target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# orvelle_add_component(NAME SOURCES... [LIBS ...])
# A component shared library (libNAME.so) that an application activates: it exports only what
# the folder's exports.map names (DllGetActivationFactory, DllCanUnloadNow), keeps the static
# libraries it links private, and must resolve every symbol at link time.
function(orvelle_add_component name)
  cmake_parse_arguments(C "" "" "SOURCES;LIBS" ${ARGN})
  set(exports ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  add_library(${name} SHARED ${C_SOURCES} ${C_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${C_LIBS})
  orvelle_hide_symbols(${name})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${exports})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${exports}
    -Wl,--exclude-libs,ALL
    -Wl,--no-undefined)
endfunction()

# The installed layout: tools in bin/, the three libraries in lib/ (GNUInstallDirs' libdir),
# modules private to a tool in lib/orvelle/. Installed files find each other relative to their
# own location ($ORIGIN in the RUNPATH), so a prefix works wherever it is put; no RUNPATH is
# written where the libraries land in a folder the loader searches anyway (/usr/lib/<triplet>).
set(ORVELLE_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/orvelle)
file(RELATIVE_PATH ORVELLE_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ORVELLE_BIN_TO_MODULES ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${ORVELLE_MODULE_DIR})
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(ORVELLE_LIBDIR_IS_SYSTEM ON)
else()
  set(ORVELLE_LIBDIR_IS_SYSTEM OFF)
endif()

# orvelle_install_library(TARGET EXPORT_NAME)
# One of the installed shared libraries: libNAME.so.MAJOR (its SONAME) -> libNAME.so.X.Y.Z, with
# the libNAME.so link for linking in the development files, exported to the CMake package as
# Orvelle::EXPORT_NAME. The project version is the library version.
function(orvelle_install_library target export_name)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${export_name})
  if(NOT ORVELLE_LIBDIR_IS_SYSTEM)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} EXPORT OrvelleTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY ORVELLE_INSTALLED_TARGETS ${target})
endfunction()

# orvelle_install_tool(TARGET)
# An installed command-line tool: bin/, finding the libraries in lib/ beside bin/.
function(orvelle_install_tool target)
  if(NOT ORVELLE_LIBDIR_IS_SYSTEM)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${ORVELLE_BIN_TO_LIB}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  set_property(GLOBAL APPEND PROPERTY ORVELLE_INSTALLED_TARGETS ${target})
endfunction()

# orvelle_install_module(TARGET)
# A module that a tool loads at run time: lib/orvelle/ in the build tree and in the installed
# layout, finding the libraries one folder up. The tool looks for it at ORVELLE_BIN_TO_MODULES
# relative to its own folder.
function(orvelle_install_module target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/orvelle)
  if(NOT ORVELLE_LIBDIR_IS_SYSTEM)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${ORVELLE_MODULE_DIR} COMPONENT tools)
  set_property(GLOBAL APPEND PROPERTY ORVELLE_INSTALLED_TARGETS ${target})
endfunction()
