# The keyboard's UTF-8 decoder against iconv: a corpus and iconv's conversion of each
# input (tools/fixtures/osk_utf8_corpus.py), written on the build machine so the
# Windows tests under Wine read it too.
find_program(VELMORA_ICONV NAMES iconv)
set(osk_corpus ${CMAKE_BINARY_DIR}/testdata/osk_utf8_corpus.txt)
if(VELMORA_PYTHON3 AND VELMORA_ICONV)
  set(osk_corpus_command ${VELMORA_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/fixtures/osk_utf8_corpus.py ${osk_corpus})
else()  # fail the build step with the reason
  set(osk_corpus_command ${CMAKE_COMMAND} -E echo "osk corpus: error: python3 or iconv not found"
      COMMAND ${CMAKE_COMMAND} -E false)
endif()
add_custom_command(OUTPUT ${osk_corpus}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/testdata
  COMMAND ${osk_corpus_command}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/fixtures/osk_utf8_corpus.py
  COMMENT "osk corpus: UTF-8 inputs and iconv's UTF-16 of each"
  VERBATIM)
add_custom_target(osk_utf8_corpus ALL DEPENDS ${osk_corpus})
if(TARGET sysutil_tests)
  add_dependencies(sysutil_tests osk_utf8_corpus)
endif()

# The keyboard dialog through hle_script: natively no dialog comes up, so a request
# finishes as aborted.
if(NOT CMAKE_CROSSCOMPILING)
  velmora_script_test(sysutil_osk_script_e2e osk_script_e2e.sh TIMEOUT 60)
endif()

# Under Wine, the real dialog typed into on the virtual display.
get_property(osk_disc GLOBAL PROPERTY VELMORA_DEMO_DISC)
if(WIN32 AND osk_disc AND TARGET hle_script)
  add_test(NAME sysutil_osk_dialog_wine
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/osk_dialog_wine.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
            $<TARGET_FILE:velmora> ${osk_disc} $<TARGET_FILE:hle_script>)
  # Alone: the keys go to whichever window has the display's focus.
  set_tests_properties(sysutil_osk_dialog_wine PROPERTIES SKIP_RETURN_CODE 77 RUN_SERIAL TRUE TIMEOUT 240)
endif()
