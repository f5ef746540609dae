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

install(TARGETS carryover RUNTIME DESTINATION .)
install(FILES package/DbgLog.ini README.md LICENSE DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME carryover)
set(CPACK_PACKAGE_VENDOR NORVAKE)
set(CPACK_PACKAGE_FILE_NAME "carryover-${PROJECT_VERSION}-win64")
# The files sit at the top of the zip, ready to be copied beside an installer's own.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
