# Build-time fixtures of the font-library tests: the DejaVu fonts of fonts-dejavu-core,
# damaged variants of one, and fontTools' reading of their metrics
# (tools/fixtures/font_metrics.py), written on the build machine so the Windows tests
# under Wine find them too. Debian's python3-fonttools serves the system python3; a
# python3 found earlier on PATH may lack it, so the one that imports fontTools is used.
set(VELMORA_FONT_DIR /usr/share/fonts/truetype/dejavu CACHE PATH "folder of DejaVuSans.ttf (fonts-dejavu-core)")
if(NOT VELMORA_FONT_PYTHON3)
  foreach(candidate ${VELMORA_PYTHON3} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import fontTools" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(VELMORA_FONT_PYTHON3 ${candidate} CACHE FILEPATH "python3 with fontTools (python3-fonttools)")
      break()
    endif()
  endforeach()
endif()
set(font_dir ${CMAKE_BINARY_DIR}/testdata/fonts)
set(font_oracle ${font_dir}/font_metrics.txt)
if(VELMORA_FONT_PYTHON3 AND EXISTS ${VELMORA_FONT_DIR}/DejaVuSans.ttf)
  set(font_command ${VELMORA_FONT_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/fixtures/font_metrics.py
      --font-dir ${VELMORA_FONT_DIR} ${font_dir})
else()  # fail the build step with the reason
  set(font_command ${CMAKE_COMMAND} -E echo
      "fonts: error: python3 with fontTools or ${VELMORA_FONT_DIR}/DejaVuSans.ttf not found (tools/lib/deps.sh)"
      COMMAND ${CMAKE_COMMAND} -E false)
endif()
add_custom_command(OUTPUT ${font_oracle}
  COMMAND ${font_command}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/fixtures/font_metrics.py
  COMMENT "fonts: DejaVu fixtures and fontTools metrics for the font-library tests"
  VERBATIM)
add_custom_target(fixture_fonts ALL DEPENDS ${font_oracle})
if(TARGET sysutil_tests)
  add_dependencies(sysutil_tests fixture_fonts)
endif()
