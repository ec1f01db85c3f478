# virudi_install_gzipped(SOURCE DESTINATION [DEPENDS ...]): installs SOURCE compressed as
# SOURCE.gz, as Debian keeps manual pages and changelogs (gzip -9n: no name or time stamp,
# so the same source always gives the same bytes).
find_program(GZIP gzip REQUIRED)
function(virudi_install_gzipped source destination)
  cmake_parse_arguments(arg "" "" "DEPENDS" ${ARGN})
  get_filename_component(name ${source} NAME)
  set(gzipped ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${gzipped}
    COMMAND sh -c "${GZIP} -9n <\"$1\" >\"$2\"" sh ${source} ${gzipped}
    DEPENDS ${source} ${arg_DEPENDS}
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${name} id)
  add_custom_target(gzip_${id} ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${destination})
endfunction()
