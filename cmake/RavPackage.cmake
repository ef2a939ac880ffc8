# What an installed tree offers a host's build: a pkg-config file per
# deliverable and one CMake package, "Groovebox", with an imported target per
# deliverable (Groovebox::hollin, Groovebox::carrow, ...). Both find the tree
# from their own place, so a tree installed with `cmake --install --prefix P`
# (or moved afterwards) names P, never the folder it was configured for.

include(CMakePackageConfigHelpers)

set(RAV_PACKAGE_NAME Groovebox)
set(RAV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${RAV_PACKAGE_NAME})
# The five deliverables: their names in REQUIRES become dependencies on our
# own pkg-config files and targets; other names are system packages.
set(RAV_DELIVERABLES hollin carrow praxen tolvane whistan)

# How a file installed in folder names the prefix: from its own place, the
# folder's path back up appended to here (the file's own folder as its
# format spells it: ${pcfiledir}, ${CMAKE_CURRENT_LIST_DIR}); an absolute
# folder pins the install prefix.
function(rav_prefix_from out folder here)
  if(IS_ABSOLUTE ${folder})
    set(${out} ${CMAKE_INSTALL_PREFIX} PARENT_SCOPE)
  else()
    file(RELATIVE_PATH rel /prefix/${folder} /prefix)
    string(REGEX REPLACE "/$" "" rel "${rel}")
    set(${out} "${here}/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# folder below prefix (spelled as the file's format does), or folder itself
# when it is absolute.
function(rav_folder_below out prefix folder)
  if(IS_ABSOLUTE ${folder})
    set(${out} ${folder} PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${folder}" PARENT_SCOPE)
  endif()
endfunction()

# The pkg-config file and the CMake target file of one deliverable.
#   requires       pkg-config names it links (ours and the system's)
#   extra_include  a folder below the include folder that hosts also need
function(rav_install_package_files name description requires extra_include)
  # pkg-config
  rav_prefix_from(PC_PREFIX ${CMAKE_INSTALL_LIBDIR}/pkgconfig "\${pcfiledir}")
  rav_folder_below(PC_LIBDIR "\${prefix}" ${CMAKE_INSTALL_LIBDIR})
  rav_folder_below(PC_INCLUDEDIR "\${prefix}" ${CMAKE_INSTALL_INCLUDEDIR})
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${description}")
  # Our own deliverables stay pkg-config requirements (their .pc files lie
  # beside this one). A system package is only linked: its headers are not
  # needed by ours, so it goes in Libs.private as its link flags, and
  # `pkg-config --cflags` works where its development files are missing.
  set(ours "")
  set(private_libs "")
  foreach(dep IN LISTS requires)
    if(dep IN_LIST RAV_DELIVERABLES)
      list(APPEND ours ${dep})
    else()
      string(MAKE_C_IDENTIFIER "rav_pc_${dep}" var)
      pkg_check_modules(${var} QUIET REQUIRED ${dep})
      foreach(lib IN LISTS ${var}_LIBRARIES)
        list(APPEND private_libs "-l${lib}")
      endforeach()
    endif()
  endforeach()
  string(JOIN " " PC_REQUIRES ${ours})
  string(JOIN " " PC_LIBS_PRIVATE ${private_libs})
  set(PC_EXTRA_CFLAGS "")
  if(extra_include)
    set(PC_EXTRA_CFLAGS " -I\${includedir}/${extra_include}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # CMake: one file per deliverable, read by the package's config file.
  set(PKG_NAME ${name})
  rav_folder_below(PKG_LIBDIR "\${_groovebox_prefix}" ${CMAKE_INSTALL_LIBDIR})
  rav_folder_below(PKG_INCLUDES "\${_groovebox_prefix}" ${CMAKE_INSTALL_INCLUDEDIR})
  if(extra_include)
    string(APPEND PKG_INCLUDES ";${PKG_INCLUDES}/${extra_include}")
  endif()
  set(PKG_DEPENDS "")
  foreach(dep IN LISTS requires)
    if(dep IN_LIST RAV_DELIVERABLES)
      list(APPEND PKG_DEPENDS ${RAV_PACKAGE_NAME}::${dep})
    endif()
  endforeach()
  set(PKG_SOVERSION 1)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package_target.cmake.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${RAV_PACKAGE_NAME}-${name}.cmake @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${RAV_PACKAGE_NAME}-${name}.cmake DESTINATION ${RAV_PACKAGE_DIR})
endfunction()

# The package's config and version files (once, from the top folder).
function(rav_install_package_config)
  rav_prefix_from(PKG_TO_PREFIX ${RAV_PACKAGE_DIR} "\${CMAKE_CURRENT_LIST_DIR}")
  set(PKG_PACKAGE ${RAV_PACKAGE_NAME})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package_config.cmake.in
                 ${CMAKE_BINARY_DIR}/${RAV_PACKAGE_NAME}Config.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/${RAV_PACKAGE_NAME}ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/${RAV_PACKAGE_NAME}Config.cmake
                ${CMAKE_BINARY_DIR}/${RAV_PACKAGE_NAME}ConfigVersion.cmake
          DESTINATION ${RAV_PACKAGE_DIR})
endfunction()
