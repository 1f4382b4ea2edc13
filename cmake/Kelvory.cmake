# Small helpers every folder uses to declare its targets.

# kelvory_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(kelvory_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Position-independent, so the application library of the bundle can take them in too.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kelvory_test(NAME SOURCES ... [DEPS ...]): test cases that join their folder's one test program
# (kelvory_folder_test_program). NAME is an object library of their own, so a folder can still give one
# test file definitions, libraries or dependencies by that name; the program takes them all in.
function(kelvory_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KELVORY_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KELVORY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_precompile_headers(${name} REUSE_FROM kelvory_test_pch)
  kelvory_folder_test_program(program)
  target_link_libraries(${program} PRIVATE ${name})
endfunction()

# kelvory_folder_test_program(OUT): the test program of the current folder (such as app/settings ->
# app_settings_tests), made on first use. One program per folder rather than per test file keeps the
# sanitized build to a few dozen links; CTest still lists and runs every case on its own, in a
# process of its own, under the same names.
function(kelvory_folder_test_program out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${folder}_tests" program)
  if(NOT TARGET ${program})
    add_executable(${program} $<TARGET_OBJECTS:kelvory_test_main>)
    target_link_libraries(${program} PRIVATE GTest::gmock GTest::gtest)
    # Cases are listed when CTest starts, not at build time, so building never runs the sanitized
    # programs. A skipped case (GTEST_SKIP, with its reason in the output) is listed as skipped,
    # never counted as passed, whatever CMake's own default.
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()

# kelvory_embedded_identity(OUT STEM stem IDENTIFIER id NAME name [LANGUAGE C|CXX] [INFO key=value ...]): a
# generated source that carries an information list and signing identity in ELF sections of their own, so both
# can be read from the file on disk without running or loading it. OUT names the source. INFO adds keys after
# the standard four: the values true and false are Booleans, array:a,b an array of texts, others texts.
function(kelvory_embedded_identity out)
  cmake_parse_arguments(ARG "" "STEM;IDENTIFIER;NAME;LANGUAGE" "INFO;ENTITLEMENTS" ${ARGN})
  set(extension cpp)
  if(ARG_LANGUAGE STREQUAL "C")
    set(extension c)
  endif()
  set(KELVORY_EXE_IDENTIFIER ${ARG_IDENTIFIER})
  set(KELVORY_EXE_NAME ${ARG_NAME})
  set(KELVORY_EXE_EXTRA_INFO "")
  foreach(entry IN LISTS ARG_INFO)
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} key)
    math(EXPR value_at "${at} + 1")
    string(SUBSTRING "${entry}" ${value_at} -1 value)
    if(value STREQUAL "true" OR value STREQUAL "false")
      set(element "<${value}/>")
    elseif(value MATCHES "^array:")
      # array:a,b: an array of texts.
      string(SUBSTRING "${value}" 6 -1 items)
      string(REPLACE "," ";" items "${items}")
      set(element "<array>")
      foreach(item IN LISTS items)
        string(APPEND element "<string>${item}</string>")
      endforeach()
      string(APPEND element "</array>")
    else()
      set(element "<string>${value}</string>")
    endif()
    string(APPEND KELVORY_EXE_EXTRA_INFO "\n    \"\\t<key>${key}</key>\\n\\t${element}\\n\"")
  endforeach()
  # ENTITLEMENTS key=value ...: stamped into the signature; true and false are Booleans, others texts.
  set(KELVORY_EXE_ENTITLEMENTS "")
  if(DEFINED ARG_ENTITLEMENTS)
    set(entries "")
    foreach(entry IN LISTS ARG_ENTITLEMENTS)
      string(FIND "${entry}" "=" at)
      string(SUBSTRING "${entry}" 0 ${at} key)
      math(EXPR value_at "${at} + 1")
      string(SUBSTRING "${entry}" ${value_at} -1 value)
      if(NOT (value STREQUAL "true" OR value STREQUAL "false"))
        set(value "\\\"${value}\\\"")
      endif()
      list(APPEND entries "\\\"${key}\\\":${value}")
    endforeach()
    list(JOIN entries "," joined)
    set(KELVORY_EXE_ENTITLEMENTS ",\\\"entitlements\\\":{${joined}}")
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${ARG_STEM}_embedded_info.${extension})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/EmbeddedInfo.cpp.in ${stamp} @ONLY)
  set(${out} ${stamp} PARENT_SCOPE)
endfunction()

# kelvory_bundle_executable(NAME IDENTIFIER id DESTINATION dir SOURCES ... [DEPS ...] [LANGUAGE C] [INFO key=value ...])
# Builds an executable that carries its own information list and signing identity in
# ELF sections, so both can be read from the file on disk without running it. INFO adds
# keys after the standard four: the values true and false are Booleans, others texts.
function(kelvory_bundle_executable name)
  cmake_parse_arguments(ARG "" "IDENTIFIER;DESTINATION;DISPLAY_NAME;LANGUAGE" "SOURCES;DEPS;INFO;ENTITLEMENTS" ${ARGN})
  if(NOT ARG_DISPLAY_NAME)
    set(ARG_DISPLAY_NAME ${name})
  endif()
  set(entitlements "")
  if(DEFINED ARG_ENTITLEMENTS)
    set(entitlements ENTITLEMENTS ${ARG_ENTITLEMENTS})
  endif()
  kelvory_embedded_identity(stamp STEM ${name} IDENTIFIER ${ARG_IDENTIFIER} NAME ${ARG_DISPLAY_NAME}
    LANGUAGE "${ARG_LANGUAGE}" INFO ${ARG_INFO} ${entitlements})
  add_executable(${name} ${ARG_SOURCES} ${stamp})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_DESTINATION})
endfunction()

# kelvory_bundle_library(NAME IDENTIFIER id DESTINATION dir SOURCES ... [DEPS ...]): lib<NAME>.so, a
# library only ever loaded at run time, stamped with its own identity as the executables are. Only
# what its sources mark visible leaves it: the libraries it takes in stay private, so it binds to
# its own copies and the loader has few symbols to resolve.
function(kelvory_bundle_library name)
  cmake_parse_arguments(ARG "" "IDENTIFIER;DESTINATION" "SOURCES;DEPS" ${ARGN})
  kelvory_embedded_identity(stamp STEM ${name} IDENTIFIER ${ARG_IDENTIFIER} NAME ${name})
  add_library(${name} MODULE ${ARG_SOURCES} ${stamp})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ARG_DESTINATION}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# kelvory_tool(NAME SOURCES ... [DEPS ...]): a command in build/bin.
function(kelvory_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVORY_BIN_DIR})
endfunction()

# kelvory_folder_wanted(FOLDER OUT): whether FOLDER (such as "tablet" or "platform/ui") is in the build.
function(kelvory_folder_wanted folder out)
  set(result TRUE)
  if(KELVORY_ONLY)
    set(result FALSE)
    foreach(only IN LISTS KELVORY_ONLY)
      string(FIND "${only}/" "${folder}/" at_only)
      string(FIND "${folder}/" "${only}/" at_folder)
      if(at_only EQUAL 0 OR at_folder EQUAL 0)
        set(result TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kelvory_tests_in(PREFIX DEPS ...): every tests/*Tests.cpp of the current folder joins the folder's test
# program, each as PREFIX_<file name> (see kelvory_test).
function(kelvory_tests_in prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Tests.cpp)
  foreach(source IN LISTS test_sources)
    get_filename_component(stem ${source} NAME_WE)
    kelvory_test(${prefix}_${stem} SOURCES ${source} DEPS ${ARG_DEPS})
  endforeach()
endfunction()

# kelvory_tests_share_lock(LOCK test-name ...): these GoogleTest cases never run at the same time as
# other holders of LOCK (for example tests that share a fixed resource of the machine).
function(kelvory_tests_share_lock lock)
  string(MAKE_C_IDENTIFIER "${lock}_${ARGN}" stem)
  string(SUBSTRING "${stem}" 0 60 stem)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/lock_${stem}.cmake)
  set(content "")
  foreach(test_name IN LISTS ARGN)
    string(APPEND content "set_tests_properties(\"${test_name}\" PROPERTIES RESOURCE_LOCK ${lock})\n")
  endforeach()
  file(WRITE ${file} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# kelvory_test_runs(TEST exe ...): a test file (kelvory_test's NAME) that starts built executables needs
# them built first; executables not in this build are skipped.
function(kelvory_test_runs test)
  if(NOT TARGET ${test})
    return()
  endif()
  foreach(exe IN LISTS ARGN)
    if(TARGET ${exe})
      add_dependencies(${test} ${exe})
    endif()
  endforeach()
endfunction()

# kelvory_fuzz_target(NAME DEPS ...): fuzz/NAMEFuzz.cpp, a parser's fuzz target, with its seeds in
# fuzz/corpus/NAME/. Under KELVORY_FUZZ it is a libFuzzer program (scripts/fuzz runs it); in every
# other build it links a small replay main and CTest replays the seeds, so the test build needs no
# clang. Skipped when a library it needs is not in this build (KELVORY_ONLY).
function(kelvory_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  set(target fuzz_${name})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  add_executable(${target} ${PROJECT_SOURCE_DIR}/fuzz/${name}Fuzz.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(KELVORY_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${target} PRIVATE kelvory_fuzz_replay)
    add_test(NAME fuzz_${name}_seeds COMMAND ${target} ${corpus})
    set_tests_properties(fuzz_${name}_seeds PROPERTIES TIMEOUT 120)
  endif()
endfunction()
