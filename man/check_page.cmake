# Renders the manual page PAGE and fails on any warning or error: groff -man -ww -z (every
# warning on, no output), then, when MAN is set, man -l with groff's warnings as a reader would
# run it, whose text must hold the page's sections.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
  RESULT_VARIABLE iRc OUTPUT_VARIABLE sOut ERROR_VARIABLE sErr)
if(NOT iRc EQUAL 0 OR NOT sErr STREQUAL "")
  message(FATAL_ERROR "groff -man -ww -z ${PAGE} (status ${iRc}):\n${sErr}")
endif()
if(MAN)
  set(ENV{MANWIDTH} 80)
  set(ENV{MANPAGER} cat)
  set(ENV{PAGER} cat)
  execute_process(COMMAND ${MAN} --warnings=w -l ${PAGE}
    RESULT_VARIABLE iRc OUTPUT_VARIABLE sOut ERROR_VARIABLE sErr)
  if(NOT iRc EQUAL 0 OR NOT sErr STREQUAL "")
    message(FATAL_ERROR "man -l ${PAGE} (status ${iRc}):\n${sErr}")
  endif()
  foreach(sSection NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO")
    string(FIND "${sOut}" "\n${sSection}\n" iAt)
    if(iAt LESS 0)
      message(FATAL_ERROR "man -l ${PAGE}: no ${sSection} section in\n${sOut}")
    endif()
  endforeach()
endif()
