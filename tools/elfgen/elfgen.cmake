# Build-time generation of guest executables with tools/elfgen/ppu_elf.py. The files
# are written at build time on the build machine, so the Windows build's tests (run
# under Wine, where python3 and the cross tools cannot be started) find them too.
include_guard(GLOBAL)

# Cache entries, not plain variables: the file is read once per build, and every
# folder that declares a guest executable sees the same tools.
find_program(VELMORA_PYTHON3 NAMES python3)
find_program(VELMORA_PPC_AS powerpc64-linux-gnu-as)
find_program(VELMORA_PPC_LD powerpc64-linux-gnu-ld)
find_program(VELMORA_PPC_READELF powerpc64-linux-gnu-readelf)
set(VELMORA_ELFGEN_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "folder of the guest executable writer")
set(VELMORA_ELFGEN ${CMAKE_CURRENT_LIST_DIR}/ppu_elf.py CACHE INTERNAL "the guest executable writer")

if(NOT VELMORA_PYTHON3)
  message(WARNING "python3 not found: guest executables (EBOOT.ELF, test fixtures) cannot be generated")
endif()
if(NOT VELMORA_PPC_AS OR NOT VELMORA_PPC_LD)
  message(WARNING "powerpc64-linux-gnu-as/ld not found (package binutils-powerpc64-linux-gnu): "
                  "guest executables cannot be generated")
endif()

# velmora_elf_generate(JSON desc [OUTPUT elf] [HEADER h PREFIX p]): a custom command
# that writes the ELF and/or a C++ header with the description's layout.
function(velmora_elf_generate)
  cmake_parse_arguments(ARG "" "JSON;OUTPUT;HEADER;PREFIX" "" ${ARGN})
  if(NOT ARG_JSON OR (NOT ARG_OUTPUT AND NOT ARG_HEADER))
    message(FATAL_ERROR "velmora_elf_generate: JSON and OUTPUT or HEADER are required")
  endif()
  set(outputs)
  set(args ${ARG_JSON})
  if(ARG_OUTPUT)
    list(APPEND outputs ${ARG_OUTPUT})
    list(APPEND args -o ${ARG_OUTPUT})
    if(VELMORA_PPC_AS AND VELMORA_PPC_LD)
      list(APPEND args --as ${VELMORA_PPC_AS} --ld ${VELMORA_PPC_LD})
    endif()
  endif()
  if(ARG_HEADER)
    if(NOT ARG_PREFIX)
      set(ARG_PREFIX elf)
    endif()
    list(APPEND outputs ${ARG_HEADER})
    list(APPEND args --header ${ARG_HEADER} --prefix ${ARG_PREFIX})
  endif()
  if(VELMORA_PYTHON3)
    set(command ${VELMORA_PYTHON3} ${VELMORA_ELFGEN} ${args})
  else()  # fail the build step with the reason
    set(command ${CMAKE_COMMAND} -E echo "elfgen: error: python3 not found at configure time"
        COMMAND ${CMAKE_COMMAND} -E false)
  endif()
  cmake_path(GET ARG_JSON FILENAME json_name)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${command}
    DEPENDS ${ARG_JSON} ${VELMORA_ELFGEN}
    COMMENT "elfgen: ${json_name}"
    VERBATIM)
endfunction()

# velmora_elf_fixture(name json [FOR targets...]): writes ${CMAKE_BINARY_DIR}/testdata/<name>.elf
# and the layout header <name>_layout.h (constants prefixed <name>_) into
# ${CMAKE_BINARY_DIR}/fixtures, as part of the ALL target. Each FOR target is built
# after the fixture and gets the header folder on its include path. Tests find the
# file with kit_fixture_path("<name>.elf").
function(velmora_elf_fixture name json)
  cmake_parse_arguments(ARG "" "" "FOR" ${ARGN})
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "velmora_elf_fixture: '${name}' must be an identifier (it prefixes the header's constants)")
  endif()
  cmake_path(ABSOLUTE_PATH json BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(elf ${CMAKE_BINARY_DIR}/testdata/${name}.elf)
  set(header ${CMAKE_BINARY_DIR}/fixtures/${name}_layout.h)
  velmora_elf_generate(JSON ${json} OUTPUT ${elf} HEADER ${header} PREFIX ${name})
  add_custom_target(fixture_${name} ALL DEPENDS ${elf} ${header})
  foreach(t ${ARG_FOR})
    if(TARGET ${t})
      add_dependencies(${t} fixture_${name})
      target_include_directories(${t} PRIVATE ${CMAKE_BINARY_DIR}/fixtures)
    endif()
  endforeach()
endfunction()
