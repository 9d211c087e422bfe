# Clang's thread-safety analysis over the libraries whose locks carry annotations
# (platform/system/thread_safety.h): a syntax-only pass with a configured build tree's own compile
# commands, so nothing is built and GCC stays the compiler of the real build. Skipped, saying so,
# where clang++ is missing. Usage (after configuring BUILD_DIR):
#   cmake -DBUILD_DIR=build -P scripts/thread-safety-check.cmake
# -DTARGETS="a;b" checks only those of the targets below.
if(NOT BUILD_DIR)
  set(BUILD_DIR build)
endif()
# Object directories of the checked targets.
set(CHECKED_TARGETS platform_system platform_dispatch platform_runtime platform_services platform_net platform_cloud
    platform_dbus
    logging model reactive reactive_net reactive_interface store dizevozidiz_views dizevozidiz_filtered_views
    dizevozidiz_row_index dizevozidiz_secondary_index dizevozidiz_cloudkit dizevozidiz_rtree_index dizevozidiz_hooks
    dizevozidiz_action_manager dizevozidiz_cross_process_notification dizevozidiz_relationships dizevozidiz_fts
    dizevozidiz_search_results layout sdkhost crashreporting tallykit app app_database app_ui app_ui_list
    app_notifications app_reachability app_review app_cloud app_shell)

if(TARGETS)
  set(CHECKED_TARGETS ${TARGETS})
endif()
find_program(CLANGXX NAMES clang++ clang++-14)
if(NOT CLANGXX)
  message(STATUS "clang++ not found: thread-safety analysis skipped")
  return()
endif()
file(READ "${BUILD_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
# Sources are checked a batch at a time, one clang per core: execute_process runs the commands of
# one call side by side (as a pipeline whose data nobody reads) and reports each one's result.
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
if(jobs LESS 1)
  set(jobs 1)
endif()
set(checked 0)
set(failed 0)
set(batch "")
set(batchSize 0)
set(batchDirectory "")
macro(run_batch)
  if(batchSize GREATER 0)
    execute_process(${batch} WORKING_DIRECTORY "${batchDirectory}" RESULTS_VARIABLE results)
    foreach(result ${results})
      math(EXPR checked "${checked} + 1")
      if(NOT result EQUAL 0)
        math(EXPR failed "${failed} + 1")
      endif()
    endforeach()
    set(batch "")
    set(batchSize 0)
  endif()
endmacro()
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  string(JSON directory GET "${commands}" ${i} directory)
  set(selected FALSE)
  foreach(target ${CHECKED_TARGETS})
    if(command MATCHES "/${target}\\.dir/")
      set(selected TRUE)
    endif()
  endforeach()
  if(NOT selected)
    continue()
  endif()
  if(NOT directory STREQUAL batchDirectory OR batchSize EQUAL jobs)
    run_batch()
    set(batchDirectory "${directory}")
  endif()
  separate_arguments(arguments UNIX_COMMAND "${command}")
  list(POP_FRONT arguments)  # the build's own compiler
  list(FIND arguments "-o" output)
  list(REMOVE_AT arguments ${output} ${output})  # "-o" and its file
  # Only the analysis speaks: other warnings belong to the real build's compiler.
  list(APPEND batch COMMAND ${CLANGXX} ${arguments} -fsyntax-only -Wno-everything -Wthread-safety
       -Werror=thread-safety)
  math(EXPR batchSize "${batchSize} + 1")
endforeach()
run_batch()
if(checked EQUAL 0)
  message(FATAL_ERROR "thread-safety analysis: no sources of ${CHECKED_TARGETS} in ${BUILD_DIR}/compile_commands.json")
endif()
if(failed)
  message(FATAL_ERROR "thread-safety analysis: ${failed} of ${checked} sources failed")
endif()
message(STATUS "thread-safety analysis: ${checked} sources clean")
