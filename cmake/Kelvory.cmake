# Small helpers every folder uses to declare its targets.

# kelvory_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(kelvory_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Position-independent, so the application library of the bundle can take them in too.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # Sources compiled together share one parse of the headers and one copy of the sanitized template
  # code they all use. g++ then warns of a file's internal types inside its other types, as it would
  # for a header's (see kelvory_group_test_files).
  if(TARGET kelvory_library_pch)
    # Some libraries' packages ask for -pthread; the header must be built with what all are.
    target_precompile_headers(${name} REUSE_FROM kelvory_library_pch)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(KELVORY_UNITY_LIBRARIES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELVORY_UNITY_LIBRARY_BATCH})
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# kelvory_library_unit_apart(NAME FILE ...): these sources of library NAME (file names, such as
# UnicodeText.cpp) are compiled in a unit of their own. An executable takes a static library's code a
# whole unit at a time, so one that needs only the library's other sources then links none of these,
# nor the libraries they call. Call it after the library's last source is added.
function(kelvory_library_unit_apart name)
  if(NOT KELVORY_UNITY_LIBRARIES)
    return()
  endif()
  get_target_property(sources ${name} SOURCES)
  set_target_properties(${name} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(count 0)
  foreach(source IN LISTS sources)
    get_filename_component(file ${source} NAME)
    if(NOT source MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    elseif(file IN_LIST ARGN)
      set(group ${name}_apart)
    else()
      math(EXPR batch "${count} / ${KELVORY_UNITY_LIBRARY_BATCH}")
      math(EXPR count "${count} + 1")
      set(group ${name}_${batch})
    endif()
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${group})
  endforeach()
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
  # What it was made with, to tell later whether a CMakeLists gave it a compile setting of its own.
  get_target_property(definitions ${name} COMPILE_DEFINITIONS)
  get_target_property(options ${name} COMPILE_OPTIONS)
  set_target_properties(${name} PROPERTIES KELVORY_TEST_PROGRAM ${program}
    KELVORY_TEST_MADE_WITH "${definitions}|${options}")
  set_property(GLOBAL APPEND PROPERTY KELVORY_TEST_FILES ${name})
endfunction()

# kelvory_tests_apart(FILE ...): these test files of the current folder (names without .cpp) define
# something under the same name in the same namespace, so they never share a unit of compilation (see
# kelvory_group_test_files).
function(kelvory_tests_apart)
  kelvory_folder_test_program_name(program)
  if(NOT TARGET ${program})
    return()
  endif()
  list(JOIN ARGN "," files)
  set_property(TARGET ${program} APPEND PROPERTY KELVORY_TESTS_APART "${files}")
endfunction()

# kelvory_test_alone(NAME ...): these test files (kelvory_test's NAME) are always compiled on their own.
function(kelvory_test_alone)
  foreach(name IN LISTS ARGN)
    if(TARGET ${name})
      set_target_properties(${name} PROPERTIES KELVORY_TEST_ALONE ON)
    endif()
  endforeach()
endfunction()

# kelvory_group_test_files(): once every folder is in, the test files of a folder that no CMakeLists gave
# compile definitions or options of their own (nor took off the shared precompiled header) are compiled together, up to KELVORY_UNITY_TEST_BATCH files
# to a unit: the sanitized code of the templates they share (GoogleTest, JSON, the standard library) is
# then generated once per unit instead of once per file, which more than halves the tests' compile time.
# Files named together by kelvory_tests_apart go to different units. Their libraries and dependencies go
# with them; the object library NAME stays, outside the default build, for building one file alone.
function(kelvory_group_test_files)
  if(NOT KELVORY_UNITY_TESTS)
    return()
  endif()
  get_property(names GLOBAL PROPERTY KELVORY_TEST_FILES)
  set(programs "")
  foreach(name IN LISTS names)
    get_target_property(definitions ${name} COMPILE_DEFINITIONS)
    get_target_property(options ${name} COMPILE_OPTIONS)
    get_target_property(made_with ${name} KELVORY_TEST_MADE_WITH)
    get_target_property(alone ${name} KELVORY_TEST_ALONE)
    get_target_property(own_header ${name} DISABLE_PRECOMPILE_HEADERS)
    if(alone OR own_header OR NOT "${definitions}|${options}" STREQUAL made_with)
      continue()
    endif()
    get_target_property(program ${name} KELVORY_TEST_PROGRAM)
    list(APPEND programs ${program})
    set_property(TARGET ${program} APPEND PROPERTY KELVORY_TEST_GROUPED ${name})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    get_target_property(grouped ${program} KELVORY_TEST_GROUPED)
    get_target_property(apart ${program} KELVORY_TESTS_APART)
    set(group ${program}_files)
    add_library(${group} OBJECT)
    target_include_directories(${group} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${group} PRIVATE
      KELVORY_BUILD_DIR="${CMAKE_BINARY_DIR}"
      KELVORY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_precompile_headers(${group} REUSE_FROM kelvory_test_pch)
    set_target_properties(${group} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # g++ takes every file a unit includes for a header, and so warns of a file's own types with
    # internal linkage inside its other types, as a header's could break the one-definition rule.
    target_compile_options(${group} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    target_link_libraries(${program} PRIVATE ${group})
    set(units 0)
    foreach(name IN LISTS grouped)
      get_target_property(sources ${name} SOURCES)
      # The first unit with room and nothing this file must stay apart from.
      set(chosen -1)
      list(GET sources 0 first_source)
      get_filename_component(stem ${first_source} NAME_WE)
      math(EXPR last "${units} - 1")
      if(units GREATER 0)
        foreach(unit RANGE ${last})
          list(LENGTH unit_${unit} size)
          if(chosen EQUAL -1 AND size LESS KELVORY_UNITY_TEST_BATCH)
            set(clash OFF)
            foreach(set IN LISTS apart)
              string(REPLACE "," ";" set "${set}")
              if(stem IN_LIST set)
                foreach(other IN LISTS unit_${unit})
                  if(other IN_LIST set)
                    set(clash ON)
                  endif()
                endforeach()
              endif()
            endforeach()
            if(NOT clash)
              set(chosen ${unit})
            endif()
          endif()
        endforeach()
      endif()
      if(chosen EQUAL -1)
        set(chosen ${units})
        math(EXPR units "${units} + 1")
        set(unit_${chosen} "")
      endif()
      list(APPEND unit_${chosen} ${stem})
      target_sources(${group} PRIVATE ${sources})
      set_source_files_properties(${sources} PROPERTIES UNITY_GROUP ${program}_${chosen})
      get_target_property(libraries ${name} LINK_LIBRARIES)
      target_link_libraries(${group} PRIVATE ${libraries})
      get_target_property(dependencies ${name} MANUALLY_ADDED_DEPENDENCIES)
      if(dependencies)
        add_dependencies(${group} ${dependencies})
      endif()
      get_target_property(linked ${program} LINK_LIBRARIES)
      list(REMOVE_ITEM linked ${name})
      set_target_properties(${program} PROPERTIES LINK_LIBRARIES "${linked}")
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endforeach()
  endforeach()
endfunction()

# kelvory_folder_test_program(OUT): the test program of the current folder (such as app/settings ->
# app_settings_tests), made on first use. One program per folder rather than per test file keeps the
# sanitized build to a few dozen links; CTest still lists and runs every case on its own, in a
# process of its own, under the same names.
function(kelvory_folder_test_program out)
  kelvory_folder_test_program_name(program)
  if(NOT TARGET ${program})
    add_executable(${program} $<TARGET_OBJECTS:kelvory_test_main>)
    target_link_libraries(${program} PRIVATE GTest::gmock GTest::gtest)
    # Cases are listed when CTest starts, not at build time, so building never runs the sanitized
    # programs. A skipped case (GTEST_SKIP, with its reason in the output) is listed as skipped,
    # never counted as passed, whatever CMake's own default.
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    set(slots ${CMAKE_CURRENT_BINARY_DIR}/${program}_slots.cmake)
    file(WRITE ${slots} "set(kelvory_cases \"\${${program}_TESTS}\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/ProcessTestSlots.cmake\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${slots})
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
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  # clang leaves a sanitized library's runtime to the executable that loads it.
  if(NOT (KELVORY_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  # The compiler marks code it expects never to run (error paths, cold branches) and code that
  # runs once at start; kept in sections of their own, they stay out of the pages the running
  # code shares.
  if(LLD_PROGRAM)
    target_link_options(${name} PRIVATE -Wl,-z,keep-text-section-prefix)
  endif()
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
# other build it joins a replay program (kelvory_fuzz_replay_units) and CTest replays its seeds as
# fuzz_NAME_seeds, so the test build needs no clang. Skipped when a library it needs is not in this
# build (KELVORY_ONLY).
function(kelvory_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  if(NOT KELVORY_FUZZ)
    set_property(GLOBAL APPEND PROPERTY KELVORY_FUZZ_REPLAY_NAMES ${name})
    set_property(GLOBAL PROPERTY KELVORY_FUZZ_REPLAY_DEPS_${name} ${ARG_DEPS})
    return()
  endif()
  set(target fuzz_${name})
  add_executable(${target} ${PROJECT_SOURCE_DIR}/fuzz/${name}Fuzz.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()

# kelvory_fuzz_replay_units(SIZE n): the replay build of the targets named so far. Compiled one by
# one, each target parses the same large headers again and links its own program; instead every n
# targets (in the order they are named) compile as one generated source, build/fuzz/units/
# FuzzReplayUnitI.cpp, into one program fuzz_replay_I whose first argument names the target to run.
# Each target's file is included inside a namespace of its own, so its file-local helpers and using
# directives stay apart from the others', and its entry is renamed so the unit has one per target.
# Everything the files include is included first at file scope, so those headers' include guards
# keep them out of the namespaces.
function(kelvory_fuzz_replay_units)
  cmake_parse_arguments(ARG "" "SIZE" "" ${ARGN})
  get_property(names GLOBAL PROPERTY KELVORY_FUZZ_REPLAY_NAMES)
  list(LENGTH names count)
  if(count EQUAL 0)
    return()
  endif()
  set(unit 0)
  set(start 0)
  while(start LESS count)
    math(EXPR stop "${start} + ${ARG_SIZE} - 1")
    if(stop GREATER_EQUAL count)
      math(EXPR stop "${count} - 1")
    endif()
    set(members)
    foreach(i RANGE ${start} ${stop})
      list(GET names ${i} name)
      list(APPEND members ${name})
    endforeach()
    kelvory_fuzz_replay_unit(${unit} ${members})
    math(EXPR unit "${unit} + 1")
    math(EXPR start "${stop} + 1")
  endwhile()
endfunction()

function(kelvory_fuzz_replay_unit unit)
  set(preamble "")
  set(bodies "")
  set(table "")
  set(deps)
  foreach(name IN LISTS ARGN)
    set(source ${PROJECT_SOURCE_DIR}/fuzz/${name}Fuzz.cpp)
    # The preamble follows the target's includes, so editing them configures again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} includes REGEX "^#include ")
    foreach(line IN LISTS includes)
      string(FIND "${preamble}" "${line}\n" seen)
      if(seen EQUAL -1)
        string(APPEND preamble "${line}\n")
      endif()
    endforeach()
    string(APPEND bodies
      "#define LLVMFuzzerTestOneInput kelvoryFuzzEntry_${name}\n"
      "namespace kelvory_fuzz_unit_${name} {\n"
      "#include \"fuzz/${name}Fuzz.cpp\"\n"
      "}  // namespace kelvory_fuzz_unit_${name}\n"
      "#undef LLVMFuzzerTestOneInput\n\n")
    string(APPEND table "    {\"${name}\", &kelvory_fuzz_unit_${name}::kelvoryFuzzEntry_${name}},\n")
    get_property(own GLOBAL PROPERTY KELVORY_FUZZ_REPLAY_DEPS_${name})
    list(APPEND deps ${own})
  endforeach()
  list(REMOVE_DUPLICATES deps)
  string(CONCAT content "// Generated by kelvory_fuzz_replay_units (cmake/Kelvory.cmake); edit the targets instead.\n\n"
    "${preamble}#include \"fuzz/FuzzReplayTargets.hpp\"\n\n${bodies}"
    "namespace kelvory::fuzz {\n\n"
    "std::span<const ReplayTarget> replayTargets() {\n"
    "    static constexpr ReplayTarget targets[] = {\n${table}    };\n"
    "    return targets;\n}\n\n}  // namespace kelvory::fuzz\n")
  set(source ${CMAKE_BINARY_DIR}/fuzz/units/FuzzReplayUnit${unit}.cpp)
  # Written only when it changes, so configuring again rebuilds nothing.
  file(CONFIGURE OUTPUT ${source} CONTENT "${content}" @ONLY)
  set(target fuzz_replay_${unit})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${deps} kelvory_fuzz_replay)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  foreach(name IN LISTS ARGN)
    add_test(NAME fuzz_${name}_seeds COMMAND ${target} ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_${name}_seeds PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()

function(kelvory_folder_test_program_name out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${folder}_tests" program)
  set(${out} ${program} PARENT_SCOPE)
endfunction()
