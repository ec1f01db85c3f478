# cmake -DPAGE=FILE -DSECTIONS="A;B" -P checkManPage.cmake: the manual page FILE has each
# section named, none of CLI11's noise for BASE ("TEXT", "REQUIRED"), and no letter that
# help2man could not carry ("??": a character outside ASCII written as such in the .h2m
# instead of as a roff escape).
file(READ "${PAGE}" text)
foreach(section IN LISTS SECTIONS)
  string(FIND "${text}" ".SH \"${section}\"" quoted)
  string(FIND "${text}" ".SH ${section}\n" plain)
  if(quoted EQUAL -1 AND plain EQUAL -1)
    message(FATAL_ERROR "${PAGE}: no section ${section}")
  endif()
endforeach()
foreach(noise "TEXT REQUIRED" "REQUIRED" "??")
  string(FIND "${text}" "${noise}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${PAGE}: \"${noise}\" in the page")
  endif()
endforeach()
message(STATUS "${PAGE}: ${SECTIONS}")
