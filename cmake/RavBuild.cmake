# Shared build helpers. Every target of our own goes through one of these so
# that warnings, sanitizers and test registration are set in one place.

set(RAV_WARNINGS -Wall -Wextra -Werror)

if(RAV_SANITIZE STREQUAL "address")
  set(RAV_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(RAV_SANITIZE STREQUAL "thread")
  set(RAV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(RAV_SAN_FLAGS "")
endif()
if(RAV_BUILD_FUZZ)
  # Instrument all of our code for coverage; only fuzz targets link the driver.
  set(RAV_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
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

# A static library of our own code (position independent, hidden symbols),
# linked whole into a shared library and directly into tests.
function(rav_add_static name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
endfunction()

# One of the five deliverables: lib<name>.so.1 built from whole static
# libraries; only symbols marked for export in include/ are visible.
function(rav_add_deliverable name)
  cmake_parse_arguments(A "" "DESCRIPTION;EXPORTS_MAP;EXTRA_INCLUDE" "WHOLE;LIBS;REQUIRES" ${ARGN})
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
  target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${A_DESCRIPTION}")
  string(JOIN " " PC_REQUIRES ${A_REQUIRES})
  set(PC_EXTRA_CFLAGS "")
  if(A_EXTRA_INCLUDE)
    set(PC_EXTRA_CFLAGS " -I\${includedir}/${A_EXTRA_INCLUDE}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# A GoogleTest executable registered with ctest. LABELS lets the test
# command pick groups (for example "dbus" for tests that need the private bus).
function(rav_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "RAV_LOG=quiet;${A_ENV}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# A Google Benchmark executable (not run by ctest).
function(rav_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# A libFuzzer target (clang only, RAV_BUILD_FUZZ=ON). The test command runs
# each one for a short while; see scripts/run-fuzzers.sh.
function(rav_add_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RAV_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY RAV_FUZZ_TARGETS ${name})
endfunction()
