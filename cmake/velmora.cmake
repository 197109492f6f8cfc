# Shared build settings: warnings, sanitizers, the Windows link options, and the
# helper that every folder uses to declare its library and its test executable.

set(VELMORA_WARNINGS -Wall -Wextra)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELMORA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(VELMORA_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Static runtime: velmora.exe runs without MinGW DLLs beside it. The main thread
  # runs guest code, so it gets a large stack reserve (MinGW's default is 2 MiB).
  add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--stack,67108864)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
endif()

find_package(Threads REQUIRED)

# velmora_library(name SOURCES... [DEPS ...]): one static library per folder, with
# warnings on. Sources given as globs are expanded here so that adding a file to a
# folder needs no edit of its CMakeLists.txt.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_UNPARSED_ARGUMENTS})
  velmora_platform_filter(srcs ${srcs})
  if(NOT srcs)  # a folder whose sources have not landed yet
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/guest/abi)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/guest/abi)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# Platform pair selection: of every *_posix.* / *_win32.* file, keep only this build's.
function(velmora_platform_filter out_var)
  set(kept)
  foreach(f ${ARGN})
    if(WIN32 AND f MATCHES "_posix\\.")
      continue()
    elseif(NOT WIN32 AND f MATCHES "_win32\\.")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# velmora_test(name SOURCES... DEPS ...): one test executable per folder. Natively each
# GoogleTest case is its own ctest test; under Wine a process start costs about a
# second, so there the whole executable is one ctest test.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_UNPARSED_ARGUMENTS})
  velmora_platform_filter(srcs ${srcs})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    # A hung test (a dialog nobody answers) must fail the run, not stall it.
    set_tests_properties(${name} PROPERTIES TIMEOUT 900
      ENVIRONMENT "VELMORA_TEST_DATA=${CMAKE_BINARY_DIR}/testdata")
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "VELMORA_TEST_DATA=${CMAKE_BINARY_DIR}/testdata")
  endif()
endfunction()

# The program that runs the build's executables in end-to-end tests: the Wine runner
# in the windows build, none natively. Every end-to-end script takes it first.
set(VELMORA_TEST_RUNNER "")
if(CMAKE_CROSSCOMPILING)
  set(VELMORA_TEST_RUNNER ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# velmora_script_test(name SCRIPT [TIMEOUT seconds] [ARGS...]): an end-to-end script of
# the calling folder that drives firmware calls through hle_script, natively or under
# Wine; it is called with the runner, hle_script and ARGS (tests/support/script_e2e.sh).
function(velmora_script_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/${script} "${VELMORA_TEST_RUNNER}" $<TARGET_FILE:hle_script>
            ${ARG_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
