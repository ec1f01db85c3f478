# The catalogues of the core's words: base/po/LANG.po made into LANG/LC_MESSAGES/virudi.mo by
# msgfmt (Debian's gettext) under share/locale in the build tree, where both programs find
# them from bin/ (language.cpp), and installed where the system looks: share/locale on Linux,
# locale/ beside the .exe on Windows.
find_program(VIRUDI_MSGFMT msgfmt)
if(NOT VIRUDI_MSGFMT)
  message(FATAL_ERROR "msgfmt makes the catalogues: install Debian's gettext (scripts/deps.sh)")
endif()
file(GLOB catalogues CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/base/po/*.po)
set(VIRUDI_LANGUAGES "")
set(made "")
foreach(po ${catalogues})
  get_filename_component(language ${po} NAME_WE)
  list(APPEND VIRUDI_LANGUAGES ${language})
  set(folder ${CMAKE_BINARY_DIR}/share/locale/${language}/LC_MESSAGES)
  add_custom_command(
    OUTPUT ${folder}/virudi.mo
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${VIRUDI_MSGFMT} --check --output-file=${folder}/virudi.mo ${po}
    DEPENDS ${po}
    COMMENT "Making the ${language} catalogue"
    VERBATIM)
  list(APPEND made ${folder}/virudi.mo)
  if(WIN32)
    install(FILES ${folder}/virudi.mo DESTINATION locale/${language}/LC_MESSAGES)
  else()
    install(FILES ${folder}/virudi.mo DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES)
  endif()
endforeach()
add_custom_target(virudi_catalogues ALL DEPENDS ${made})
