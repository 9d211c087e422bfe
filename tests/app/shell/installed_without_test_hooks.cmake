# The programs `cmake --install` installs hold none of the test hooks: installed into a scratch
# prefix, neither bin/zorvel nor bin/zorvel-notifier contains the names the hooks answer to (their
# environment variables, the debug interface's D-Bus names and class). The scan reads the binaries'
# bytes as they are, symbol tables included.
#
# -DBUILD_DIR=<build tree> -DPREFIX=<scratch prefix>
# [-DHOOKED=<zorvel-test-hooks>]: the program with the hooks, which must show every name, so that a
#   scan that finds nothing is known to be able to find them.

# Each row: a label, then the bytes looked for (a regular expression).
set(names
  "clock start variable" "ZORVEL_TEST_CLOCK_START"
  "any test variable" "ZORVEL_TEST_[A-Z_]+"
  "debug interface variable" "ZORVEL_DEBUG_INTERFACE"
  "debug interface name" "org\\.zorvel\\.Zorvel\\.Debug"
  "debug object path" "/org/zorvel/Zorvel/Debug"
  "debug interface class" "ZRVDebugInterface")

# Sets `out` to the labels of the rows found in `binary`.
function(found_names binary out)
  set(patterns "")
  list(LENGTH names count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 1 ${last} 2)
    list(GET names ${i} pattern)
    list(APPEND patterns "${pattern}")
  endforeach()
  list(JOIN patterns "|" any)
  file(STRINGS ${binary} strings REGEX "${any}")
  set(labels "")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR p "${i} + 1")
    list(GET names ${i} label)
    list(GET names ${p} pattern)
    foreach(string ${strings})
      if(string MATCHES "${pattern}")
        list(APPEND labels "${label} (${CMAKE_MATCH_0})")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

if(HOOKED)
  found_names(${HOOKED} labels)
  list(LENGTH labels count)
  list(LENGTH names rows)
  math(EXPR rows "${rows} / 2")
  if(NOT count EQUAL rows)
    message(FATAL_ERROR "the scan finds only ${count} of ${rows} names in ${HOOKED}: ${labels}")
  endif()
endif()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component program
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${status}")
endif()
set(failures "")
foreach(program bin/zorvel bin/zorvel-notifier)
  if(NOT EXISTS ${PREFIX}/${program})
    message(FATAL_ERROR "missing after install: ${program}")
  endif()
  found_names(${PREFIX}/${program} labels)
  foreach(label ${labels})
    list(APPEND failures "${program} holds the ${label}")
  endforeach()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
foreach(file ${installed})
  if(file MATCHES "test-hooks")
    list(APPEND failures "${file} was installed")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the installed programs carry test hooks:\n  ${text}")
endif()
