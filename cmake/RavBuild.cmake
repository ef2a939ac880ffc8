# Shared build helpers. Every target of our own goes through one of these so
# that warnings, sanitizers and test registration are set in one place.

include(${CMAKE_CURRENT_LIST_DIR}/RavPackage.cmake)

set(RAV_WARNINGS -Wall -Wextra -Werror)

# A compiler cache where the machine has one (ccache): a later build of the
# same sources, in any build folder of this machine, takes the objects from
# it. A launcher given on the command line is kept.
option(RAV_COMPILER_CACHE "Compile through ccache when it is installed" ON)
if(RAV_COMPILER_CACHE)
  find_program(RAV_CCACHE ccache)
  if(RAV_CCACHE)
    foreach(lang C CXX)
      if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
        set(CMAKE_${lang}_COMPILER_LAUNCHER ${RAV_CCACHE})
      endif()
    endforeach()
  endif()
endif()

if(RAV_SANITIZE STREQUAL "address")
  set(RAV_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(RAV_SANITIZE STREQUAL "thread")
  set(RAV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(RAV_SAN_FLAGS "")
endif()
if(RAV_BUILD_FUZZ)
  # Instrument all of our code for coverage; only fuzz targets link the driver.
  # Undefined behaviour stops the run like a crash, instead of printing a line.
  set(RAV_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
if(RAV_SAN_FLAGS)
  add_compile_options(${RAV_SAN_FLAGS})
  add_link_options(${RAV_SAN_FLAGS})
endif()

# Folder that holds our sub-directories with a CMakeLists.txt; adds each one.
function(rav_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Include folders. Headers are spelled from the repository root
# ("wifi/wifi_link.h", <hollin.h> for the public C headers), but no target of
# a library sees the repository root. Each static library gets two include
# folders in the build tree, made of symbolic links:
#   include/<name>/private  its own library folder (OWN, by default the
#                           first folder of its path, two for platform/:
#                           platform/net), for its own sources only;
#   include/<name>/public   the headers listed in INTERFACE, for every target
#                           that links it (a header from include/ appears at
#                           the top, as <hollin.h>).
# A library that includes a sibling's header that the sibling does not list
# fails to compile: "No such file or directory".
function(rav_public_headers name)
  set(view ${CMAKE_BINARY_DIR}/include/${name}/public)
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(header IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${name}: interface header ${header} does not exist")
    endif()
    string(REGEX REPLACE "^include/" "" shown ${header})
    get_filename_component(shown_dir ${view}/${shown} DIRECTORY)
    file(MAKE_DIRECTORY ${shown_dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${view}/${shown} SYMBOLIC)
  endforeach()
  set(RAV_PUBLIC_VIEW ${view} PARENT_SCOPE)
endfunction()

# The interface of one library to its siblings, as a target of headers only
# (<lib>_interface): what a sibling compiles against; the symbols come from
# the library's shared library (or, in tests, its static libraries).
function(rav_add_interface name)
  cmake_parse_arguments(A "" "" "HEADERS" ${ARGN})
  add_library(${name} INTERFACE)
  rav_public_headers(${name} ${A_HEADERS})
  target_include_directories(${name} INTERFACE ${RAV_PUBLIC_VIEW})
endfunction()

# A static library of our own code (position independent, hidden symbols),
# linked whole into a shared library and directly into tests.
function(rav_add_static name)
  cmake_parse_arguments(A "" "OWN" "SOURCES;LIBS;PUBLIC_LIBS;INTERFACE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  # Compiled eight files at a time (CMake's unity build): most of a small
  # file's compile is parsing the standard headers again. Names in a file's
  # anonymous namespace must therefore differ from those of the other files
  # of its library; a file that cannot share (its anonymous types are
  # members of an exported one) sets SKIP_UNITY_BUILD_INCLUSION.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(NOT A_OWN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" ";" parts "${rel}")
    list(GET parts 0 A_OWN)
    list(LENGTH parts depth)
    if(A_OWN STREQUAL "platform" AND depth GREATER 1)
      list(GET parts 1 second)
      set(A_OWN "${A_OWN}/${second}")
    endif()
  endif()
  set(private ${CMAKE_BINARY_DIR}/include/${name}/private)
  file(REMOVE_RECURSE ${private})
  get_filename_component(own_parent ${private}/${A_OWN} DIRECTORY)
  file(MAKE_DIRECTORY ${own_parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${A_OWN} ${private}/${A_OWN} SYMBOLIC)
  rav_public_headers(${name} ${A_INTERFACE})
  target_include_directories(${name} PRIVATE ${private} PUBLIC ${RAV_PUBLIC_VIEW})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
endfunction()

# One of the five deliverables: lib<name>.so.1 built from whole static
# libraries; only symbols marked for export in include/ are visible.
function(rav_add_deliverable name)
  cmake_parse_arguments(A "" "DESCRIPTION;EXPORTS_MAP;EXTRA_INCLUDE" "WHOLE;LIBS;REQUIRES" ${ARGN})
  # REQUIRES: pkg-config names of what it links (our deliverables among
  # them), for its .pc file and its CMake target.
  add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  set(whole "")
  foreach(lib IN LISTS A_WHOLE)
    list(APPEND whole "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    # The same library may also arrive as a plain dependency of another
    # whole library; inside the deliverable it is always linked whole.
    set_property(TARGET ${name} PROPERTY LINK_LIBRARY_OVERRIDE_${lib} WHOLE_ARCHIVE)
  endforeach()
  target_link_libraries(${name} PRIVATE ${whole} ${A_LIBS})
  # Every symbol resolved at link time; not in the fuzz build, where clang
  # links the sanitizer runtime into the fuzz executables only.
  if(NOT RAV_BUILD_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(A_EXPORTS_MAP)
    target_link_options(${name} PRIVATE -Wl,--version-script=${A_EXPORTS_MAP})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${A_EXPORTS_MAP})
  endif()
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
  # Those who link the shared library compile against its interface.
  if(TARGET ${name}_interface)
    target_link_libraries(${name} INTERFACE ${name}_interface)
  endif()
  # Installed, it finds the deliverables it links beside itself.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  rav_install_package_files(${name} "${A_DESCRIPTION}" "${A_REQUIRES}" "${A_EXTRA_INCLUDE}")
endfunction()

# A program of ours that is installed: it finds the deliverables in the
# library folder beside its own bin folder, wherever the tree was installed.
function(rav_install_program name)
  file(RELATIVE_PATH to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# A GoogleTest executable that ctest does not run by itself: rav_add_test
# runs it on the host, rav_add_kernel_test inside a guest.
function(rav_add_test_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  # GoogleTest's code is generated again in every test file: a program's
  # files are compiled a few at a time, which halves the suite's build.
  # Names in a file's anonymous namespace must therefore differ from those
  # of the other files of its program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  # A test program's own files are compiled without optimization whatever
  # the build type: the libraries and tools it tests keep the build's flags
  # (benchmarks too), and an optimized test file costs three times as long
  # to compile for nothing a test needs.
  if(NOT RAV_OPTIMIZE_TESTS)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # A program whose every test skipped answers 77 (tests/support/gtest_main.cpp).
  if(NOT TARGET rav_gtest_main)
    add_library(rav_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp)
    target_link_libraries(rav_gtest_main PUBLIC GTest::gtest)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock rav_gtest_main Threads::Threads)
endfunction()

# A GoogleTest executable registered with ctest. LABELS lets the test
# command pick groups (for example "dbus" for tests that need the private bus).
function(rav_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  rav_add_test_program(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Tests never reach the machine's own Bluetooth stack unless they ask for
  # it. A program whose every test skipped answers 77
  # (tests/support/gtest_main.cpp).
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
                                          ENVIRONMENT "RAV_LOG=quiet;RAV_BLE_BACKEND=virtual;${A_ENV}"
                                          SKIP_RETURN_CODE 77)
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# A Google Benchmark executable (not run by ctest).
function(rav_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# A libFuzzer target (clang only, RAV_BUILD_FUZZ=ON). The test command runs
# each one for a short while; see scripts/run-fuzzers.sh.
# CANARY: built exactly like the targets but never fuzzed; run-fuzzers.sh
# runs it once before the targets and fails unless it stops at the error it
# makes on purpose (listed in fuzz_canaries.txt). RECOVER_UNDEFINED: its
# undefined-behaviour checks may go on after a report, so that only the
# run's own options (halt_on_error=1) can stop it.
function(rav_add_fuzz name)
  cmake_parse_arguments(A "CANARY;RECOVER_UNDEFINED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  if(A_RECOVER_UNDEFINED)
    target_compile_options(${name} PRIVATE -fsanitize-recover=undefined)
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  if(A_CANARY)
    set_property(GLOBAL APPEND PROPERTY RAV_FUZZ_CANARIES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY RAV_FUZZ_TARGETS ${name})
  endif()
endfunction()

# A test that runs inside a guest booted with a stock kernel
# (scripts/with-kernel.sh), with the named set-up ready: SETUP alsa or
# bluetooth (BLUETOOTHD_MIDI_PLUGIN keeps bluetoothd's MIDI plugin loaded).
# COMMAND is a command of the host; the name of a target defined before
# this call (in the same folder, say) as its first word stands for that
# target's file, for example
#   rav_add_test_program(midi_alsa_tests SOURCES alsa_test.cpp LIBS hollin_core)
#   rav_add_kernel_test(midi_alsa_seq SETUP alsa COMMAND midi_alsa_tests --gtest_filter=Seq*)
# The build folder is shared with the guest read-write. Carries the label
# "kernel"; skipped (exit status 77, the reason in the output) where no guest
# can be booted. TIMEOUT bounds the guest (default 120 s, boot included).
function(rav_add_kernel_test name)
  cmake_parse_arguments(A "BLUETOOTHD_MIDI_PLUGIN" "SETUP;TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
  if(NOT A_SETUP MATCHES "^(alsa|bluetooth|usb-midi|none)$")
    message(FATAL_ERROR "rav_add_kernel_test(${name}): SETUP must be alsa, bluetooth, usb-midi or none")
  endif()
  if(NOT A_COMMAND)
    message(FATAL_ERROR "rav_add_kernel_test(${name}): COMMAND is missing")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  list(POP_FRONT A_COMMAND program)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  set(options --setup ${A_SETUP} --share ${CMAKE_BINARY_DIR} --timeout ${A_TIMEOUT})
  if(A_BLUETOOTHD_MIDI_PLUGIN)
    list(APPEND options --bluetoothd-midi-plugin)
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-kernel.sh ${options} -- ${program} ${A_COMMAND}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # ctest's own bound leaves room for a first preparation of the kernel
  # cache (about half a minute) and for the guest's.
  math(EXPR ctest_timeout "${A_TIMEOUT} + 180")
  # Guests run side by side: the one with the longest bound starts first
  # (ctest orders by COST until it has measured the tests), so that the
  # last ones to start are short and the guests end together.
  set_tests_properties(${name} PROPERTIES
    COST ${A_TIMEOUT}
    LABELS "kernel;${A_LABELS}" SKIP_RETURN_CODE 77 TIMEOUT ${ctest_timeout}
    ENVIRONMENT "RAV_LOG=quiet;${A_ENV}")
endfunction()
