# Writes the map of the project's targets that scripts/layer-check.py reads: for each target
# defined in the source tree, its type, its sources, its include directories and the libraries it
# links (directly, and those it passes on to its users). Included once, at the end of the top
# CMakeLists.txt, when every target and link is known; the map lands in the build tree as
# zorvel-targets.json and is rewritten at every configure.
#
# A library whose property ZORVEL_STANDALONE_HEADERS is set keeps, beside its compiled sources,
# header-only helpers that stand on whatever their includer links (the tests' support folder): a
# header of it without a source of the same name counts as part of each target that includes it.
#
# Link lists are written as CMake keeps them: a static library's private links appear among its
# interface links wrapped in $<LINK_ONLY:...>, which the check reads as "linked, not passed on".

function(zorvel_layer_map_collect directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    zorvel_layer_map_collect(${subdirectory} found)
    list(APPEND targets ${found})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sets `json`'s member `key` to a JSON array of the strings in the list `values`.
function(zorvel_layer_map_set_list json key values)
  set(array "[]")
  set(index 0)
  foreach(value ${values})
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(JSON array SET "${array}" ${index} "\"${value}\"")
    math(EXPR index "${index} + 1")
  endforeach()
  string(JSON result SET "${${json}}" ${key} "${array}")
  set(${json} "${result}" PARENT_SCOPE)
endfunction()

function(zorvel_write_layer_map file)
  zorvel_layer_map_collect(${PROJECT_SOURCE_DIR} targets)
  set(map "{}")
  string(JSON map SET "${map}" source_dir "\"${PROJECT_SOURCE_DIR}\"")
  string(JSON map SET "${map}" binary_dir "\"${PROJECT_BINARY_DIR}\"")
  string(JSON map SET "${map}" targets "{}")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(directory ${target} SOURCE_DIR)
    set(entry "{}")
    string(JSON entry SET "${entry}" type "\"${type}\"")
    set(sources "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(listed ${target} SOURCES)
      foreach(source ${listed})
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} NORMALIZE)
        list(APPEND sources ${source})
      endforeach()
    endif()
    zorvel_layer_map_set_list(entry sources "${sources}")
    get_target_property(standalone ${target} ZORVEL_STANDALONE_HEADERS)
    if(standalone)
      string(JSON entry SET "${entry}" standalone_headers true)
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      set(values "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY" OR property MATCHES "^INTERFACE_")
        get_target_property(values ${target} ${property})
        if(NOT values)
          set(values "")
        endif()
      endif()
      string(TOLOWER ${property} key)
      zorvel_layer_map_set_list(entry ${key} "${values}")
    endforeach()
    string(JSON map SET "${map}" targets ${target} "${entry}")
  endforeach()
  file(WRITE ${file} "${map}\n")
endfunction()

zorvel_write_layer_map(${PROJECT_BINARY_DIR}/zorvel-targets.json)
