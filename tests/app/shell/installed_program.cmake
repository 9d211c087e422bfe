# The program as `cmake --install` lays it out: installed into a scratch prefix, every file a desktop
# looks for is where it looks, the entries name the installed program, and the program starts from
# there (it answers --help without a display).
#
# -DBUILD_DIR=<build tree> -DPREFIX=<scratch prefix>
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${status}")
endif()
foreach(file bin/zorvel bin/zorvel-notifier share/applications/org.zorvel.Zorvel.desktop share/zorvel/autostart/zorvel.desktop
             share/icons/hicolor/scalable/apps/zorvel.svg share/icons/hicolor/22x22/apps/zorvel.png
             share/icons/hicolor/symbolic/apps/zorvel-symbolic.svg
             share/icons/hicolor/symbolic/apps/zorvel-alternate-symbolic.svg
             share/zorvel/icons/hicolor/symbolic/apps/zorvel-symbolic.svg
             share/zorvel/icons/hicolor/symbolic/apps/zorvel-alternate-symbolic.svg
             share/zorvel/Info.plist share/zorvel/ZRVSkinsData.plist share/zorvel/ZRVDefaultOptions.plist)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "missing after install: ${file}")
  endif()
endforeach()
foreach(entry share/applications/org.zorvel.Zorvel.desktop share/zorvel/autostart/zorvel.desktop)
  file(STRINGS ${PREFIX}/${entry} lines)
  foreach(expected "[Desktop Entry]" "Type=Application" "Name=Zorvel" "Icon=zorvel" "Exec=${PREFIX}/bin/zorvel")
    list(FIND lines "${expected}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${entry} lacks the line \"${expected}\"")
    endif()
  endforeach()
endforeach()
# Installed but not enabled: nothing goes into a user's autostart folder.
if(EXISTS ${PREFIX}/etc/xdg/autostart)
  message(FATAL_ERROR "the autostart entry was enabled")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY ${PREFIX}/bin/zorvel --help
                RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE help)
if(NOT status EQUAL 0 OR NOT help MATCHES "Usage")
  message(FATAL_ERROR "the installed program did not start: ${status} ${help}")
endif()
file(REMOVE_RECURSE ${PREFIX})
