# cmake -P: makes the zip an installer author unpacks beside their own files. Run by the `package`
# target, with BUILD (the build folder), STAGE (a scratch folder), ZIP, SIGN (scripts/sign.sh),
# PYTHON and ZIP_SCRIPT (cmake/reproducible_zip.py).
file(REMOVE_RECURSE "${STAGE}")
# strip writes the time of day into the PE header unless the reproducible-builds variable names
# another; 0, as the link leaves it.
set(ENV{SOURCE_DATE_EPOCH} 0)
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${STAGE}" --strip
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# Signed after stripping, which would break the signature, and before zipping.
if(NOT "$ENV{CARRYOVER_SIGN_PFX}" STREQUAL "")
  execute_process(COMMAND "${SIGN}" "${STAGE}/carryover.exe" COMMAND_ERROR_IS_FATAL ANY)
endif()
# The defaults' DbgLog.ini keeps its name, so that a drop-in upgrade of the exe keeps every code 0.
set(SHIPPED carryover.exe DbgLog.ini DbgLog-recommended.ini README.md docs/installer-guide.md
            docs/behaviour.md docs/developers.md LICENSE THIRD-PARTY-NOTICES.txt
            installers/README.md installers/DbgLog.ini installers/nsis/daxo.nsi
            installers/wix/daxo.wxs installers/wix4/daxo.wxs installers/inno/daxo.iss
            installers/service/daxo_service.cpp installers/service/daxo-service.exe)
# Checksums of the files as shipped, the exe signed, in the form sha256sum -c reads.
set(sums "")
foreach(name IN LISTS SHIPPED)
  file(SHA256 "${STAGE}/${name}" hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${STAGE}/SHA256SUMS" "${sums}")
execute_process(COMMAND "${PYTHON}" "${ZIP_SCRIPT}" "${ZIP}" "${STAGE}" ${SHIPPED} SHA256SUMS
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Package: ${ZIP}")
