# veskar_windows_identity(target exe_name description assembly_name): gives a Windows
# program its version resource and application manifest, both filled in from the project's
# version (cmake/win32/). The manifest lands at <binary dir>/<exe_name>.manifest, where a
# test program that wants the same manifest can find it.
function(veskar_windows_identity target exe_name description assembly_name)
  set(VESKAR_EXE_NAME ${exe_name})
  set(VESKAR_FILE_DESCRIPTION ${description})
  set(VESKAR_ASSEMBLY_NAME ${assembly_name})
  set(VESKAR_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(VESKAR_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/${exe_name}.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${exe_name}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/win32/program.manifest.in ${VESKAR_MANIFEST_FILE} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/win32/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${VESKAR_MANIFEST_FILE})
endfunction()
