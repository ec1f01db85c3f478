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

# The locales of those languages, made in the build tree (VIRUDI_LOCALES, given to programs as
# LOCPATH) for the tests and the translated manual pages, so that the machine's own need not
# hold them: VIRUDI_LOCALE_<language> names each.
set(VIRUDI_LOCALES ${CMAKE_BINARY_DIR}/locales)
set(VIRUDI_LOCALE_ru ru_RU.UTF-8)
set(VIRUDI_LOCALE_uk uk_UA.UTF-8)
if(NOT WIN32)
  set(made "")
  foreach(language ${VIRUDI_LANGUAGES})
    set(locale ${VIRUDI_LOCALE_${language}})
    string(REPLACE ".UTF-8" "" source ${locale})
    # localedef says "not all of it was defined" with status 1 for locales that work.
    add_custom_command(
      OUTPUT ${VIRUDI_LOCALES}/${locale}/LC_CTYPE
      COMMAND sh -c "localedef -i ${source} -f UTF-8 \"$0\" || test -s \"$0/LC_CTYPE\""
              ${VIRUDI_LOCALES}/${locale}
      COMMENT "Making the locale ${locale}"
      VERBATIM)
    list(APPEND made ${VIRUDI_LOCALES}/${locale}/LC_CTYPE)
  endforeach()
  add_custom_target(virudi_locales DEPENDS ${made})
endif()
