# Build-time fixtures of the image-library tests: pictures made by ImageMagick and its
# own decode of each (tools/fixtures/images.py), written on the build machine so the
# Windows tests under Wine find them too. The encoder tests run the outside tools on
# the streams they take, where the build can run them (natively).
find_program(VELMORA_CONVERT NAMES convert)
set(image_dir ${CMAKE_BINARY_DIR}/testdata/images)
set(image_stamp ${image_dir}/.made)
if(VELMORA_PYTHON3 AND VELMORA_CONVERT)
  set(image_command ${VELMORA_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/fixtures/images.py --convert ${VELMORA_CONVERT} ${image_dir}
      COMMAND ${CMAKE_COMMAND} -E touch ${image_stamp})
else()  # fail the build step with the reason
  set(image_command ${CMAKE_COMMAND} -E echo "images: error: python3 or ImageMagick's convert not found (tools/lib/deps.sh)"
      COMMAND ${CMAKE_COMMAND} -E false)
endif()
add_custom_command(OUTPUT ${image_stamp}
  COMMAND ${image_command}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/fixtures/images.py
  COMMENT "images: ImageMagick fixtures for the image-library tests"
  VERBATIM)
add_custom_target(fixture_images ALL DEPENDS ${image_stamp})

if(TARGET sysutil_tests)
  add_dependencies(sysutil_tests fixture_images)
  set(oracles PNGCHECK pngcheck CONVERT convert DJPEG djpeg IDENTIFY identify)
  while(oracles)
    list(POP_FRONT oracles macro tool)
    set(path "")
    if(NOT CMAKE_CROSSCOMPILING)
      find_program(VELMORA_ORACLE_${macro}_PATH NAMES ${tool})
      if(VELMORA_ORACLE_${macro}_PATH)
        set(path ${VELMORA_ORACLE_${macro}_PATH})
      endif()
    endif()
    target_compile_definitions(sysutil_tests PRIVATE VELMORA_ORACLE_${macro}="${path}")
  endwhile()
endif()

# The image libraries through hle_script, natively or under Wine, with the outside tools
# run on this side on what it decodes and encodes.
if(TARGET hle_script)
  velmora_script_test(sysutil_image_script_e2e image_script_e2e.sh ${image_dir})
endif()
