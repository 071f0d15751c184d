# Install rules, the generated manual pages and completion, and the Debian
# package. Included by the top-level CMakeLists.txt after the program targets.
include(GNUInstallDirs)

# Under /usr the system's own archiver already owns bin/tar, its manual page
# and its completion, so there the program goes by another name.
set(TAR_INSTALL_NAME "" CACHE STRING
  "Installed name of tar, its manual page and completion (empty: kebtar under /usr, else tar)")
if(TAR_INSTALL_NAME)
  set(tar_name ${TAR_INSTALL_NAME})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tar_name kebtar)
else()
  set(tar_name tar)
endif()

# The server path tar runs by default is where this build installs velin.
set(TAR_VELIN_COMMAND "${CMAKE_INSTALL_FULL_LIBEXECDIR}/velin")
set_source_files_properties(src/options/options.cc tools/velin_docgen.cc PROPERTIES
  COMPILE_DEFINITIONS "TAR_VELIN_COMMAND=\"${TAR_VELIN_COMMAND}\";TAR_INSTALL_NAME=\"${tar_name}\"")

# Build-only generators: they print the manual page or the completion of a
# program from its option table, so neither can disagree with --help.
add_library(docgen STATIC tools/docgen.cc)
target_include_directories(docgen PUBLIC ${CMAKE_SOURCE_DIR})
add_executable(tar_docgen tools/tar_docgen.cc)
target_link_libraries(tar_docgen PRIVATE docgen tarcore)
add_executable(velin_docgen tools/velin_docgen.cc)
target_link_libraries(velin_docgen PRIVATE docgen velincore)

set(tar_man ${CMAKE_BINARY_DIR}/${tar_name}.1)
set(velin_man ${CMAKE_BINARY_DIR}/velin.8)
set(tar_completion ${CMAKE_BINARY_DIR}/${tar_name}.bash)
add_custom_command(OUTPUT ${tar_man}
  COMMAND tar_docgen man ${tar_name} ${tar_man} DEPENDS tar_docgen)
add_custom_command(OUTPUT ${tar_completion}
  COMMAND tar_docgen completion ${tar_name} ${tar_completion} DEPENDS tar_docgen)
add_custom_command(OUTPUT ${velin_man}
  COMMAND velin_docgen man velin ${velin_man} DEPENDS velin_docgen)
add_custom_target(docs ALL DEPENDS ${tar_man} ${velin_man} ${tar_completion})

# Installing over the system's archiver would break the package manager;
# only an explicit TAR_INSTALL_NAME=tar may do that.
if(NOT TAR_INSTALL_NAME)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" AND \"${tar_name}\" STREQUAL \"tar\" AND NOT DEFINED ENV{DESTDIR})
      message(FATAL_ERROR \"Not installing over the system's /usr/bin/tar: configure with -DCMAKE_INSTALL_PREFIX=/usr to install as kebtar\")
    endif()")
endif()
install(PROGRAMS $<TARGET_FILE:tar> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${tar_name})
install(TARGETS velin RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
install(FILES ${tar_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${velin_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${tar_completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME ${tar_name})

# `cpack -G DEB` in the build directory: the package holds what the install
# rules above put under the configured prefix, so the compiled-in server
# path is right in it.
set(CPACK_PACKAGE_NAME kebtar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "archiver for tape archives, with its remote tape server")
set(CPACK_PACKAGE_CONTACT "KEB tar maintainers <tar@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gzip, bzip2, xz-utils, lzip, lzop, ncompress, openssh-client")
set(CPACK_GENERATOR DEB)
include(CPack)
