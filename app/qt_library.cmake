# vexo_app_library(<name> [TESTS_MOC] [CORE_LAB] <vexo_folder_library arguments>...)
# A folder library of the UI module (see vexo_folder_library): moc runs on
# its sources, and its tests run on Qt's offscreen platform, with
# LeakSanitizer told not to scan thread-local storage. TESTS_MOC: moc runs
# on the test files as well (stand-ins that are QObjects). CORE_LAB: the
# tests load the real core library by file, as the program loads it, from
# VEXO_WG_CORE_PATH.
function(vexo_app_library name)
  cmake_parse_arguments(APP "TESTS_MOC;CORE_LAB" "" "" ${ARGN})
  vexo_folder_library(${name} ${APP_UNPARSED_ARGUMENTS})
  get_target_property(type ${name} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  set(tests ${name}_tests)
  if(NOT TARGET ${tests})
    return()
  endif()
  if(APP_TESTS_MOC)
    set_target_properties(${tests} PROPERTIES AUTOMOC ON)
  endif()
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=use_tls=0)
  if(APP_CORE_LAB)
    add_dependencies(${tests} vexo_wg_core)
    target_compile_definitions(${tests} PRIVATE VEXO_WG_CORE_PATH="$<TARGET_FILE:vexo_wg_core>")
    target_link_libraries(${tests} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()
