# Installing as Debian does: compressed documents, programs without what they need not carry.
# virudi_install_gzipped(SOURCE DESTINATION [DEPENDS ...]): installs SOURCE compressed as
# SOURCE.gz, as Debian keeps manual pages and changelogs (gzip -9n: no name or time stamp,
# so the same source always gives the same bytes).
find_program(GZIP gzip REQUIRED)
function(virudi_install_gzipped source destination)
  cmake_parse_arguments(arg "" "" "DEPENDS" ${ARGN})
  get_filename_component(name ${source} NAME)
  # One folder for each place installed to: the same name may go to several (a manual page in
  # each language).
  string(MAKE_C_IDENTIFIER ${destination} place)
  set(gzipped ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${place}/${name}.gz)
  add_custom_command(
    OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${place}
    COMMAND sh -c "${GZIP} -9n <\"$1\" >\"$2\"" sh ${source} ${gzipped}
    DEPENDS ${source} ${arg_DEPENDS}
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${place}_${name} id)
  add_custom_target(gzip_${id} ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${destination})
endfunction()

# virudi_install_program(TARGET DESTINATION): installs a program as Debian ships one: stripped
# (the install strips every program) and without the .comment section, which only names the
# compilers that built it.
function(virudi_install_program target destination)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  if(CMAKE_OBJCOPY)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
        COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()
