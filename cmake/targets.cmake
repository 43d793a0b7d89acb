# The kinds of target in this project. In each function USES names folders of src/, and LINKS
# names dependencies and Windows libraries.

set(PELMAR_GENERATED ${PROJECT_BINARY_DIR}/generated)

# NDEBUG is not a choice: it changes the layout of libwebrtc's classes.
add_compile_definitions(NDEBUG NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE _WIN32_WINNT=0x0A00
                        _USE_MATH_DEFINES)
set(cxx_options
    -O2 -gline-tables-only -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror -Wimplicit-fallthrough -Wno-missing-field-initializers
    -Wno-missing-designated-field-initializers
    # With a time stamp in it, ccache could never reuse a precompiled header.
    "SHELL:-Xclang -fno-pch-timestamp")
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${cxx_options}>")
include_directories(${PROJECT_SOURCE_DIR}/src ${PELMAR_GENERATED})
link_libraries(deps::headers)

file(CONFIGURE OUTPUT ${PELMAR_GENERATED}/empty.cpp CONTENT "")
add_library(precompiled OBJECT ${PELMAR_GENERATED}/empty.cpp)
target_precompile_headers(precompiled PRIVATE cmake/precompiled.h)

# Optimising the tests themselves would take far longer than running them.
add_library(precompiled_for_tests OBJECT ${PELMAR_GENERATED}/empty.cpp)
target_compile_options(precompiled_for_tests PRIVATE -O0)
target_link_libraries(precompiled_for_tests PRIVATE deps::gtest)
target_precompile_headers(precompiled_for_tests PRIVATE cmake/precompiled.h <gmock/gmock.h>)

add_library(test_main OBJECT tests/unit_test_main.cpp)
target_link_libraries(test_main PUBLIC deps::gtest)

add_custom_target(programs)
add_custom_target(rig)
add_custom_target(probes)
add_custom_target(unit_tests)

# Puts a target's file in build/<folder> and makes it a part of the target <group>.
function(pelmar_output target folder group)
  set_target_properties(${target} PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${folder} PREFIX "")
  add_dependencies(${group} ${target})
endfunction()

# The stand-in comes in through version.dll, which a test program might not otherwise import.
function(pelmar_load_stand_in target)
  target_link_libraries(${target} PRIVATE version)
  target_link_options(${target} PRIVATE LINKER:--undefined=GetFileVersionInfoSizeW)
endfunction()

# pelmar_library(<folder> [USES ...] [LINKS ...] [SOURCES <generated file>...])
# The current folder, with its subfolders, as a library. Its *_test.cpp files become
# <folder>_test.exe, and a main.cpp is left for pelmar_program.
function(pelmar_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LINKS;SOURCES")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cpp)
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "(_test|/main)\\.cpp$")

  add_library(${name} STATIC ${PELMAR_GENERATED}/empty.cpp ${sources} ${arg_SOURCES})
  target_link_libraries(${name} PUBLIC ${arg_USES} ${arg_LINKS})
  target_precompile_headers(${name} REUSE_FROM precompiled)
  set_target_properties(${name} PROPERTIES OPTIMIZE_DEPENDENCIES ON)

  if(tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE -O0)
    target_link_libraries(${name}_test PRIVATE ${name} test_main)
    target_precompile_headers(${name}_test REUSE_FROM precompiled_for_tests)
    pelmar_load_stand_in(${name}_test)
    pelmar_output(${name}_test tests unit_tests)
  endif()
endfunction()

# pelmar_program(<name> [GUI] DESCRIPTION <text> SOURCES ... [USES ...] [LINKS ...])
# One of the shipped programs, with its version resource. It starts at wmain, or at wWinMain with
# GUI.
function(pelmar_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GUI" "DESCRIPTION" "SOURCES;USES;LINKS")
  set(description ${arg_DESCRIPTION})
  configure_file(${PROJECT_SOURCE_DIR}/resources/version.rc.in
                 ${PELMAR_GENERATED}/resources/${name}.version.rc @ONLY)
  add_executable(${name} ${arg_SOURCES} ${PELMAR_GENERATED}/resources/${name}.version.rc)
  set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ${arg_GUI})
  target_link_libraries(${name} PRIVATE ${arg_USES} ${arg_LINKS})
  # Sections aligned to pages in the file let a loader map them instead of copying them.
  target_link_options(${name} PRIVATE -municode LINKER:--dynamicbase,--nxcompat,--high-entropy-va
                      LINKER:--file-alignment=4096)
  pelmar_output(${name} bin programs)
endfunction()

# pelmar_probe(<name> [USES ...] [LINKS ...])
# A console program for scenarios and benchmarks, made from <name>.cpp. It starts at main.
function(pelmar_probe name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LINKS")
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${arg_USES} ${arg_LINKS})
  target_precompile_headers(${name} REUSE_FROM precompiled)
  pelmar_load_stand_in(${name})
  pelmar_output(${name} tests probes)
endfunction()
