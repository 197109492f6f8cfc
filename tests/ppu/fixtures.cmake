# Build-time fixtures of the ppu tests: the malformed executables written by
# tools/fixtures/bad_elf.py and the sound ones made by the cross tools (elfgen). They
# are written on the build machine, so the Windows build's tests under Wine find them.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/tools/elfgen/elfgen.cmake)

set(ppu_fixture_dir ${CMAKE_SOURCE_DIR}/tools/fixtures)
set(bad_elf_dir ${CMAKE_BINARY_DIR}/testdata/bad_elf)
set(bad_elf_names
  wrong_class.elf little_endian.elf short.elf phdr_past_end.elf phoff_wraps.elf
  param_bad_magic.elf param_priority_3072.elf param_priority_3071.elf param_size_too_big.elf param_short.elf
  hostile_ranges.elf zero_sizes.elf tls_filesz_over_memsz.elf tls_outside.elf
  phentsize_zero.elf phentsize_short.elf huge_memsz.elf memsz_whole_space.elf bss_over_earlier.elf
  entry_unregistered.elf image_over_stack.elf)
list(TRANSFORM bad_elf_names PREPEND ${bad_elf_dir}/ OUTPUT_VARIABLE bad_elf_files)
if(VELMORA_PYTHON3)
  set(bad_elf_command ${VELMORA_PYTHON3} ${ppu_fixture_dir}/bad_elf.py ${bad_elf_dir})
else()  # fail the build step with the reason
  set(bad_elf_command ${CMAKE_COMMAND} -E echo "bad_elf: error: python3 not found at configure time"
      COMMAND ${CMAKE_COMMAND} -E false)
endif()
add_custom_command(OUTPUT ${bad_elf_files}
  COMMAND ${bad_elf_command}
  DEPENDS ${ppu_fixture_dir}/bad_elf.py
  COMMENT "bad_elf: malformed executables for the loader tests"
  VERBATIM)
add_custom_target(fixture_bad_elf ALL DEPENDS ${bad_elf_files})

velmora_elf_fixture(loader_basic ${ppu_fixture_dir}/loader_basic.json FOR ppu_tests)
if(TARGET ppu_tests)
  add_dependencies(ppu_tests fixture_bad_elf)
endif()
