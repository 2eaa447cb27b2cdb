# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DBUILT_PROGRAM=... -P check_install.cmake
# Installs the build into PREFIX (emptied first), checks the installed files and runs the
# installed program's --version, which must print what the built program prints.
foreach(var BUILD_DIR PREFIX BUILT_PROGRAM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${code}):\n${out}${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected bin/tidedesk-cli share/doc/tidedesk-cli/README.md
             share/doc/tidedesk-cli/config.example.toml)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()

execute_process(COMMAND "${BUILT_PROGRAM}" --version
                RESULT_VARIABLE built_code OUTPUT_VARIABLE built_version)
execute_process(COMMAND "${PREFIX}/bin/tidedesk-cli" --version
                RESULT_VARIABLE code OUTPUT_VARIABLE version ERROR_VARIABLE err)
if(NOT code EQUAL 0 OR NOT built_code EQUAL 0)
  message(FATAL_ERROR "--version exited ${code} (built program: ${built_code}):\n${version}${err}")
endif()
if(version STREQUAL "" OR NOT version STREQUAL built_version)
  message(FATAL_ERROR "installed --version printed '${version}', built '${built_version}'")
endif()
message(STATUS "staged install runs: ${version}")
