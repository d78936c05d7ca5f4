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

# Memory settings of every fuzzer run. libFuzzer stops a worker above -rss_limit_mb, and a single
# allocation above -malloc_limit_mb is a finding (an input of a few KiB that asks for half a
# GiB). ASan's own memory must stay well below that limit on long multi-worker runs: its
# quarantine is held at 64 MB (from 256), and it records no allocation stacks
# (malloc_context_size=0), which made its bookkeeping grow by about 1.5 KB per execution on the
# reply parsers. A finding is still reported with the stack where it happened; rerun the binary
# on the artifact alone for the allocation and free stacks as well. fuzz/lsan.supp names the
# leaks of system libraries that our code cannot free.
set(ORVELLE_FUZZ_FLAGS -rss_limit_mb=2048 -malloc_limit_mb=512)
set(ORVELLE_FUZZ_ASAN_OPTIONS quarantine_size_mb=64:malloc_context_size=0:detect_leaks=1)
set(ORVELLE_FUZZ_LSAN_OPTIONS suppressions=${PROJECT_SOURCE_DIR}/fuzz/lsan.supp)
set(ORVELLE_FUZZ_UBSAN_OPTIONS print_stacktrace=1:halt_on_error=1)

# orvelle_add_fuzzer(NAME SOURCE CORPUS_DIR [SOURCES ...] [INCLUDES ...] [LIBS ...]
#                    [FLAGS ...])
# A libFuzzer target (only with ORVELLE_FUZZ) plus a short ctest run over its seed corpus,
# labelled "fuzz". SOURCES and INCLUDES bring in code of folders that the fuzz build does not add
# (the tools, the platform), compiled with the fuzzer's instrumentation; FLAGS are libFuzzer
# flags of every run of this target (-max_len=...). scripts/fuzz runs the same binaries for
# longer: it reads the binary, the seeds, the flags and the sanitizer settings from
# fuzzers/NAME in the build folder.
function(orvelle_add_fuzzer name source corpus)
  if(NOT ORVELLE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;INCLUDES;LIBS;FLAGS" ${ARGN})
  add_executable(${name} ${source} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  list(JOIN F_FLAGS " " own)
  list(JOIN ORVELLE_FUZZ_FLAGS " " common)
  set(flags "${common} ${own}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env bash -c
      "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' ${flags} -max_total_time=\${ORVELLE_FUZZ_SECONDS:-5} -print_final_stats=1 '${work}' '${corpus}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600 ENVIRONMENT
    "ASAN_OPTIONS=${ORVELLE_FUZZ_ASAN_OPTIONS};LSAN_OPTIONS=${ORVELLE_FUZZ_LSAN_OPTIONS};UBSAN_OPTIONS=${ORVELLE_FUZZ_UBSAN_OPTIONS}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${name} CONTENT "binary=$<TARGET_FILE:${name}>
seeds=${corpus}
work=${work}
flags=${flags}
asan_options=${ORVELLE_FUZZ_ASAN_OPTIONS}
lsan_options=${ORVELLE_FUZZ_LSAN_OPTIONS}
ubsan_options=${ORVELLE_FUZZ_UBSAN_OPTIONS}
")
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

# orvelle_add_man_page(TOOL DESCRIPTION)
# TOOL's manual page in section 1, made at build time by help2man from the tool's own --help and
# --version (so the page cannot drift from the tool) plus TOOL.h2m in the tool's folder, which
# adds what --help does not say (FILES, EXAMPLES); cmake/man_page.cmake fails the build when a
# section of a tool's page is missing. DESCRIPTION is the one line of NAME. Installed
# to share/man/man1/ with the tool. Skipped in sanitizer and fuzz builds, whose tools are not
# installed, and where help2man is missing (scripts/packages.txt installs it).
find_program(ORVELLE_HELP2MAN help2man)
# Debian keeps manual pages compressed (gzip -9n); scripts/package turns this on.
option(ORVELLE_MAN_GZIP "Install the manual pages gzip-compressed" OFF)
function(orvelle_add_man_page tool description)
  if(NOT ORVELLE_SANITIZE STREQUAL "" OR ORVELLE_FUZZ)
    return()
  endif()
  if(NOT ORVELLE_HELP2MAN)
    message(WARNING "help2man not found: no manual page for ${tool}")
    return()
  endif()
  set(include ${CMAKE_CURRENT_SOURCE_DIR}/${tool}.h2m)
  set(page ${CMAKE_BINARY_DIR}/man/man1/${tool}.1)
  set(installed ${page})
  set(compress)
  if(ORVELLE_MAN_GZIP)
    set(installed ${page}.gz)
    set(compress COMMAND gzip -9nf -k ${page})
  endif()
  add_custom_command(OUTPUT ${installed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man1
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ORVELLE_HELP2MAN} -DTOOL=$<TARGET_FILE:${tool}>
      -DNAME=${description} -DINCLUDE=${include} -DOUTPUT=${page}
      -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    ${compress}
    DEPENDS ${tool} ${include} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Manual page ${tool}.1"
    VERBATIM)
  add_custom_target(${tool}_man ALL DEPENDS ${installed})
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  set_property(GLOBAL APPEND PROPERTY ORVELLE_INSTALLED_TARGETS ${tool}_man)
endfunction()
