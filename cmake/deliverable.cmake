# The Windows deliverable: carryover.exe with its manifest and version resource, and the zip an
# installer author unpacks beside their own files (cmake --build --preset windows --target package).
if(NOT WIN32)
  return()
endif()

enable_language(RC)

set(CARRYOVER_DESCRIPTION "Keeps a data folder and a registry value across a product installation")
set(CARRYOVER_COPYRIGHT "Copyright (c) 2026 The carryover authors")
set(CARRYOVER_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(CARRYOVER_VERSION_QUAD
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(CARRYOVER_MANIFEST "${CMAKE_BINARY_DIR}/carryover.exe.manifest")
configure_file(${CMAKE_SOURCE_DIR}/res/carryover.manifest.in ${CARRYOVER_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/res/carryover.rc.in ${CMAKE_BINARY_DIR}/carryover.rc @ONLY)
target_sources(carryover PRIVATE ${CMAKE_BINARY_DIR}/carryover.rc)
# windres does not see the manifest as an input of the resource script.
set_source_files_properties(${CMAKE_BINARY_DIR}/carryover.rc PROPERTIES
  OBJECT_DEPENDS ${CARRYOVER_MANIFEST})

# No link time stamp in the PE header: the same sources give the same exe to the byte, so that an
# installer author can check that a binary is the one the sources make.
target_link_options(carryover PRIVATE -Wl,--no-insert-timestamp)

install(TARGETS carryover RUNTIME DESTINATION .)
install(FILES package/DbgLog.ini package/THIRD-PARTY-NOTICES.txt README.md LICENSE DESTINATION .)
install(FILES docs/installer-guide.md docs/behaviour.md docs/developers.md DESTINATION docs)
# The settings the samples pass on the command line, as a file for an installer that ships one.
install(FILES installers/DbgLog.ini DESTINATION . RENAME DbgLog-recommended.ini)
# The installer samples under the names the guides link to, with the sample service built.
install(FILES installers/README.md installers/DbgLog.ini DESTINATION installers)
install(FILES installers/nsis/daxo.nsi DESTINATION installers/nsis)
install(FILES installers/wix/daxo.wxs DESTINATION installers/wix)
install(FILES installers/wix4/daxo.wxs DESTINATION installers/wix4)
install(FILES installers/inno/daxo.iss DESTINATION installers/inno)
install(FILES installers/service/daxo_service.cpp DESTINATION installers/service)
# (the service's own build, installers/service, installs it beside its source)

# `package`: the zip, carryover-<version>-win64.zip, with the files at its top, ready to be copied
# beside an installer's own. Made by our own script rather than CPack, whose zip carries the build
# machine's file times, owner and time zone.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# A build folder configured while CPack made the zip still holds its configuration, and CMake keeps
# the name `package` for CPack while that file is there.
file(REMOVE "${CMAKE_BINARY_DIR}/CPackConfig.cmake" "${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake")
add_custom_target(package
  COMMAND "${CMAKE_COMMAND}" -D "BUILD=${CMAKE_BINARY_DIR}" -D "STAGE=${CMAKE_BINARY_DIR}/package-stage"
          -D "ZIP=${CMAKE_BINARY_DIR}/carryover-${PROJECT_VERSION}-win64.zip"
          -D "SIGN=${CMAKE_SOURCE_DIR}/scripts/sign.sh" -D "PYTHON=${Python3_EXECUTABLE}"
          -D "ZIP_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/reproducible_zip.py"
          -P "${CMAKE_SOURCE_DIR}/cmake/package.cmake"
  DEPENDS carryover daxo-service
  USES_TERMINAL
  VERBATIM)
