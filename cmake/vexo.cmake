# Helpers shared by every folder: one static library per area, one test
# executable per library, registered with CTest.

# vexo_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# With VEXO_UNITY_LIB_BATCH n above 1 (the debug and release presets: 32)
# the library's files are compiled n to a unit as well; each file's logger,
# named kLog everywhere, gets a name of its own inside the unit.
# Marks the files of cmake/unity_skip.txt among the given sources to be
# compiled alone: their file-local helpers collide with another file's.
function(vexo_unity_skip)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unity_skip.txt skipped REGEX "^[^#]")
  foreach(source ${ARGN})
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${full})
    if(rel IN_LIST skipped)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(vexo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(VEXO_UNITY_LIB_BATCH GREATER 1)
    # Every file names its logger kLog: one name per file within a unit.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEXO_UNITY_LIB_BATCH}
      UNITY_BUILD_UNIQUE_ID VEXO_UNITY_FILE_ID
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#ifndef VEXO_UNITY_CAT
#define VEXO_UNITY_CAT2(a, b) a##b
#define VEXO_UNITY_CAT(a, b) VEXO_UNITY_CAT2(a, b)
#endif
#define kLog VEXO_UNITY_CAT(kLog_, VEXO_UNITY_FILE_ID)"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kLog")
    vexo_unity_skip(${ARG_SOURCES})
  endif()
endfunction()

# vexo_tests(<library> SOURCES ... [DEPS ...] [SHARDS n])
# Builds <library>_tests from the given *_test.cpp files and registers it.
# With SHARDS n (default VEXO_TEST_SHARDS of the folder, else 1) CTest runs
# it as n entries <library>_tests/<i>, each a GoogleTest shard taking every
# n-th test, so that ctest -j spreads a binary whose tests wait on peers or
# timers over the cores. Each shard has its own VEXO_TEST_TMP. The names of
# the CTest entries are left in the executable's VEXO_CTEST_NAMES property.
# With VEXO_UNITY_BATCH n above 1 (the debug and release presets: 32) the
# test files are compiled n to a unit: they share most headers and template
# instances, so 32 to a unit take a quarter of the processor time they take
# alone; the files of cmake/unity_skip.txt, whose file-local helpers
# collide with another file's, are compiled alone.
function(vexo_tests lib)
  if(NOT VEXO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
    if(VEXO_TEST_SHARDS)
      set(ARG_SHARDS ${VEXO_TEST_SHARDS})
    endif()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(VEXO_UNITY_BATCH GREATER 1)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEXO_UNITY_BATCH})
    vexo_unity_skip(${ARG_SOURCES})
  endif()
  set(env "VEXO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1)
    # A hung test fails the run instead of using up CI's time.
    set_tests_properties(${exe} PROPERTIES TIMEOUT 600
      ENVIRONMENT "VEXO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp;${env}")
    set(names ${exe})
  else()
    set(names "")
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      set(name ${exe}/${i})
      add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES TIMEOUT 600
        ENVIRONMENT "VEXO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp/shard${i};${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}"
        # Without timings of its own (a fresh clone) CTest starts these first.
        COST 100)
      list(APPEND names ${name})
    endforeach()
  endif()
  set_target_properties(${exe} PROPERTIES VEXO_CTEST_NAMES "${names}")
  vexo_text_sweep(${exe} ${ARG_SOURCES})
endfunction()

# The languages whose texts the screenshot sweep checks: English and the
# complete languages of the text catalogue (app/texts/data/style/complete.json).
set(vexo_text_sweep_complete ${PROJECT_SOURCE_DIR}/app/texts/data/style/complete.json)
set(VEXO_TEXT_SWEEP_LANGUAGES en)
if(EXISTS ${vexo_text_sweep_complete})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vexo_text_sweep_complete})
  file(READ ${vexo_text_sweep_complete} vexo_complete_json)
  string(JSON vexo_complete_count LENGTH "${vexo_complete_json}")
  if(vexo_complete_count GREATER 0)
    math(EXPR vexo_complete_last "${vexo_complete_count} - 1")
    foreach(i RANGE ${vexo_complete_last})
      string(JSON lang GET "${vexo_complete_json}" ${i})
      list(APPEND VEXO_TEXT_SWEEP_LANGUAGES ${lang})
    endforeach()
  endif()
  list(REMOVE_DUPLICATES VEXO_TEXT_SWEEP_LANGUAGES)
endif()
# Languages whose sweep still finds texts that do not fit (a language that
# has just become complete): their entries are disabled until the layouts
# take them (ctest lists them as not run); none today.
# -DVEXO_TEXT_SWEEP_PENDING= enables them all for ctest -L text-sweep.
if(NOT DEFINED VEXO_TEXT_SWEEP_PENDING)
  set(VEXO_TEXT_SWEEP_PENDING "")
endif()

# vexo_text_sweep(<test exe> <sources>...)
# For a UI test binary whose tests take screenshots (scripts/grab_tests.py
# finds them in the sources; it looks again at every run, so a new grab
# joins without a new configure), one entry <exe>/sweep-<lang> per sweep
# language that runs only those tests with VEXO_TEXT_SWEEP=<lang>.
function(vexo_text_sweep exe)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^app/")
    return()
  endif()
  set(sources "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${abs})
  endforeach()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(script ${PROJECT_SOURCE_DIR}/scripts/grab_tests.py)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} list ${sources}
    OUTPUT_VARIABLE filter OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/grab_tests.py failed on the sources of ${exe}")
  endif()
  if(filter STREQUAL "")
    return()
  endif()
  foreach(lang IN LISTS VEXO_TEXT_SWEEP_LANGUAGES)
    set(name ${exe}/sweep-${lang})
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${script} run $<TARGET_FILE:${exe}> ${sources})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS text-sweep
      ENVIRONMENT "VEXO_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp/sweep-${lang};VEXO_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEXO_TEXT_SWEEP=${lang}")
    if(lang IN_LIST VEXO_TEXT_SWEEP_PENDING)
      set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

# vexo_folder_library(<name> [DIRS ...] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                     [TEST_SHARDS n])
# A library from every *.cpp of the current folder (and the given sub-folders),
# with the *_test.cpp files of the same folders as its test executable, run
# as TEST_SHARDS CTest entries (see vexo_tests).
function(vexo_folder_library name)
  cmake_parse_arguments(ARG "" "TEST_SHARDS" "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d IN LISTS ARG_DIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB all CONFIGURE_DEPENDS ${patterns})
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    # A folder that has no code yet still configures.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  vexo_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  if(tests)
    vexo_tests(${name} SOURCES ${tests} DEPS ${ARG_TEST_DEPS} SHARDS ${ARG_TEST_SHARDS})
  endif()
endfunction()

# vexo_fuzz_target(<name> SOURCES ... [DEPS ...] [SEEDS <dir>] [DICT <file>])
# A libFuzzer executable, built only with VEXO_FUZZ (clang). Each one leaves
# fuzz_targets/<name>.txt in the build folder: its path, then its seed folder
# and dictionary (or empty lines), for scripts/fuzz.sh. Without VEXO_FUZZ
# (and with tests) the same sources join one executable, vexo_fuzz_replays
# (vexo_fuzz_replays below), and the test <name>_replay runs the target on
# its seeds: the compilers of the other presets build them too.
function(vexo_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS;DICT" "SOURCES;DEPS" ${ARGN})
  set(seeds "")
  if(ARG_SEEDS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS})
  endif()
  if(NOT VEXO_FUZZ)
    if(VEXO_BUILD_TESTS)
      set(sources "")
      foreach(src IN LISTS ARG_SOURCES)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND sources ${abs})
      endforeach()
      set_property(GLOBAL APPEND PROPERTY VEXO_FUZZ_REPLAYS ${name})
      set_property(GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_SOURCES ${sources})
      set_property(GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_DEPS ${ARG_DEPS})
      set_property(GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_SEEDS ${seeds})
      set_property(GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_DIR ${CMAKE_CURRENT_BINARY_DIR})
      get_property(deferred GLOBAL PROPERTY VEXO_FUZZ_REPLAYS_DEFERRED)
      if(NOT deferred)
        set_property(GLOBAL PROPERTY VEXO_FUZZ_REPLAYS_DEFERRED ON)
        cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vexo_fuzz_replays)
      endif()
    endif()
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(dict "")
  if(ARG_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
  endif()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets/${name}.txt
       CONTENT "$<TARGET_FILE:${name}>\n${seeds}\n${dict}\n")
endfunction()

# Called once at the end of the top folder: every fuzz target's replay in
# one executable, vexo_fuzz_replays <name> <seed file or folder>..., instead
# of one executable each (145 links of most of a library, a gigabyte). Each
# target's sources are compiled in a unit of their own that renames its
# entry points after the target (cmake/fuzz_replay_main.cpp looks them up by
# name); the targets' file-local helpers share names, so units of several
# targets would not compile.
function(vexo_fuzz_replays)
  get_property(names GLOBAL PROPERTY VEXO_FUZZ_REPLAYS)
  set(dir ${PROJECT_BINARY_DIR}/fuzz_replays)
  set(units "")
  set(table_decls "")
  set(table_rows "")
  set(deps "")
  foreach(name IN LISTS names)
    get_property(sources GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_SOURCES)
    get_property(target_deps GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_DEPS)
    list(APPEND deps ${target_deps})
    set(unit "// The replay of fuzz target ${name} (cmake/vexo.cmake).\n")
    string(APPEND unit "#define LLVMFuzzerTestOneInput vexo_replay_input_${name}\n")
    string(APPEND unit "#define LLVMFuzzerInitialize vexo_replay_init_${name}\n")
    # The leak checker's hook means nothing here (no sanitizer) and two
    # targets define it.
    string(APPEND unit "#define __lsan_default_suppressions vexo_replay_lsan_${name}\n")
    foreach(src IN LISTS sources)
      # Relative, so that the unit reads the same in every checkout and the
      # compiler cache serves another clone.
      file(RELATIVE_PATH inc ${dir} ${src})
      string(APPEND unit "#include \"${inc}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/${name}.cpp CONTENT "${unit}" @ONLY)
    list(APPEND units ${dir}/${name}.cpp)
    string(APPEND table_decls "extern \"C\" int vexo_replay_input_${name}(const std::uint8_t*, std::size_t);\n")
    string(APPEND table_decls "extern \"C\" __attribute__((weak)) int vexo_replay_init_${name}(int*, char***);\n")
    string(APPEND table_rows "    {\"${name}\", vexo_replay_input_${name}, vexo_replay_init_${name}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/table.cpp CONTENT "// The replays' entry points, by target name (cmake/vexo.cmake).
#include <cstddef>
#include <cstdint>

#include \"cmake/fuzz_replay_table.hpp\"

${table_decls}
namespace vexo::fuzz_replay {

const Target kTargets[] = {
${table_rows}};
const std::size_t kTargetCount = sizeof(kTargets) / sizeof(kTargets[0]);

}  // namespace vexo::fuzz_replay
" @ONLY)
  list(REMOVE_DUPLICATES deps)
  add_executable(vexo_fuzz_replays ${units} ${dir}/table.cpp ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  target_include_directories(vexo_fuzz_replays PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(vexo_fuzz_replays PRIVATE ${deps})
  # Most of every library inside: without debug information and symbols it
  # takes a tenth of the room. A seed that fails is looked into under the
  # fuzz preset, which keeps both.
  target_link_options(vexo_fuzz_replays PRIVATE -Wl,--strip-all)
  foreach(name IN LISTS names)
    get_property(seeds GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_SEEDS)
    get_property(workdir GLOBAL PROPERTY VEXO_FUZZ_REPLAY_${name}_DIR)
    add_test(NAME ${name}_replay COMMAND vexo_fuzz_replays ${name} ${seeds} WORKING_DIRECTORY ${workdir})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# vexo_engine_protocol(<library> <namespace>)
# Registers a protocol folder with the engine's composition root: the engine
# library links <library> and calls <namespace>::register_protocol() once at
# start-up. A protocol folder's CMakeLists.txt is the only place that names it.
function(vexo_engine_protocol lib ns)
  set_property(GLOBAL APPEND PROPERTY VEXO_PROTOCOLS "${ns}|${lib}")
endfunction()

# vexo_write_protocol_registrations(<target>)
# Called once after every folder is added: makes vexo_engine_protocols, the
# generated register_protocols() that calls each registered protocol and
# links them, and links <target> to it.
function(vexo_write_protocol_registrations target)
  get_property(entries GLOBAL PROPERTY VEXO_PROTOCOLS)
  list(SORT entries)
  set(decls "")
  set(calls "")
  set(libs "")
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 ns)
    list(GET parts 1 lib)
    string(APPEND decls "namespace ${ns} {\nvoid register_protocol();\n}\n")
    string(APPEND calls "    ${ns}::register_protocol();\n")
    list(APPEND libs ${lib})
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/generated/engine/lib/protocols.generated.cpp)
  set(content "// Generated from the protocol folders' vexo_engine_protocol() calls.\n")
  string(APPEND content "#include \"engine/lib/protocols.hpp\"\n\n#include <mutex>\n\n${decls}\n")
  string(APPEND content "namespace vexo::engine::lib {\n\nvoid register_protocols() {\n")
  string(APPEND content "  static std::once_flag once;\n  std::call_once(once, [] {\n${calls}  });\n}\n\n")
  string(APPEND content "}  // namespace vexo::engine::lib\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
  add_library(vexo_engine_protocols STATIC ${out})
  target_include_directories(vexo_engine_protocols PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vexo_engine_protocols PRIVATE ${libs})
  target_link_libraries(${target} PUBLIC vexo_engine_protocols)
endfunction()
