# The window cross-built for Windows, against the Qt that scripts/qt-windows.sh makes from
# Debian's source (VIRUDI_QT_WINDOWS: its folder), with the host's Qt for moc, uic and rcc.
# Included before find_package(Qt6); virudi_qt_windows_deploy() afterwards puts what the
# window needs beside it in the zip.
set(VIRUDI_QT_WINDOWS "" CACHE PATH "Qt for Windows, made by scripts/qt-windows.sh")
if(NOT EXISTS "${VIRUDI_QT_WINDOWS}/lib/cmake/Qt6/Qt6Config.cmake")
  message(FATAL_ERROR "The window for Windows needs Qt for Windows: run "
          "VIRUDI_QT_WINDOWS=$(bash scripts/qt-windows.sh) cmake --preset windows, "
          "or configure with -DVIRUDI_GUI=OFF for virudi-dedup.exe alone.")
endif()
# As Qt's own toolchain file does it: the Qt folder is a root to search under, its
# lib/cmake the prefix (a prefix equal to a root would be joined to itself).
list(PREPEND CMAKE_FIND_ROOT_PATH "${VIRUDI_QT_WINDOWS}")
list(PREPEND CMAKE_PREFIX_PATH "${VIRUDI_QT_WINDOWS}/lib/cmake")
set(QT_HOST_PATH /usr)
file(GLOB hostInfo /usr/lib/*/cmake/Qt6HostInfo)
if(NOT hostInfo)
  message(FATAL_ERROR "The host's Qt (qt6-base-dev) is missing: its moc, uic and rcc are needed")
endif()
list(GET hostInfo 0 hostInfo)
get_filename_component(QT_HOST_PATH_CMAKE_DIR "${hostInfo}" DIRECTORY)

# The C++ runtime the Qt DLLs use; the programs that use Qt take it too (VIRUDI_QT_RUNTIME).
set(VIRUDI_MINGW_RUNTIME "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(path "${path}" REALPATH)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "mingw-w64's ${dll} is missing")
  endif()
  list(APPEND VIRUDI_MINGW_RUNTIME "${path}")
endforeach()

# The path of a folder of this machine as a Windows program under wine sees it.
function(virudi_wine_path out path)
  string(REPLACE "/" "\\" path "${path}")
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# A QtTest suite under wine: it finds the DLLs through WINEPATH. QT_* variables do not reach
# a Windows program under wine, WINEQT_* ones do, without their prefix: the offscreen platform
# with Debian's DejaVu fonts, and the test's log on standard error (with no console, QtTest
# would send it to the debugger's channel).
function(virudi_qt_windows_test_environment test)
  set(dirs "${VIRUDI_QT_WINDOWS}/bin")
  foreach(dll ${VIRUDI_MINGW_RUNTIME})
    get_filename_component(dir "${dll}" DIRECTORY)
    list(APPEND dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(winepath "")
  foreach(dir ${dirs})
    virudi_wine_path(dir "${dir}")
    string(APPEND winepath "${dir}\\;")
  endforeach()
  virudi_wine_path(fonts /usr/share/fonts/truetype/dejavu)
  set_property(TEST ${test} PROPERTY ENVIRONMENT "WINEPATH=${winepath}"
               "WINEQT_QPA_PLATFORM=offscreen" "WINEQT_QPA_FONTDIR=${fonts}"
               "WINEQT_FORCE_STDERR_LOGGING=1")
endfunction()

# Beside virudi.exe in the zip, laid out as Qt looks for them: the Qt DLLs and the runtime
# next to it, the plugins in platforms/ and styles/, and the notices Qt's copy owes.
function(virudi_qt_windows_deploy)
  # Copied as they come, with their symbols (libstdc++ carries 20 MB of them): stripped in
  # place afterwards, as the programs are.
  set(dlls Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll
           styles/qwindowsvistastyle.dll)
  foreach(dll ${dlls})
    get_filename_component(folder "${dll}" DIRECTORY)
    if(folder)  # a plugin
      install(FILES "${VIRUDI_QT_WINDOWS}/plugins/${dll}" DESTINATION ${folder})
    else()
      install(FILES "${VIRUDI_QT_WINDOWS}/bin/${dll}" DESTINATION .)
    endif()
  endforeach()
  install(FILES ${VIRUDI_MINGW_RUNTIME} DESTINATION .)
  foreach(dll ${VIRUDI_MINGW_RUNTIME})
    get_filename_component(name "${dll}" NAME)
    list(APPEND dlls ${name})
  endforeach()
  install(CODE "
    foreach(dll ${dlls})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dll}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"cannot strip \${dll}\")
      endif()
    endforeach()")
  install(DIRECTORY "${VIRUDI_QT_WINDOWS}/notices/" DESTINATION notices/qt)
  install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright DESTINATION notices/mingw-w64
          RENAME mingw-w64-copyright.txt)
  install(FILES /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
          DESTINATION notices/mingw-w64 RENAME gcc-runtime-copyright.txt)
  # Which source this Qt is made from: Debian's qt6-base, the version of its .dsc.
  file(GLOB dsc "${VIRUDI_QT_WINDOWS}/notices/qt6-base_*.dsc")
  get_filename_component(VIRUDI_QT_SOURCE "${dsc}" NAME_WLE)
  string(REPLACE "qt6-base_" "" VIRUDI_QT_SOURCE_VERSION "${VIRUDI_QT_SOURCE}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows-notices.txt.in"
                 "${CMAKE_BINARY_DIR}/notices.txt" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${CMAKE_BINARY_DIR}/notices.txt" DESTINATION notices RENAME README.txt)
endfunction()
