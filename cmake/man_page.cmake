# cmake -DHELP2MAN=... -DTOOL=path -DNAME=text -DINCLUDE=file.h2m -DOUTPUT=page.1 -P man_page.cmake
# Writes TOOL's manual page with help2man from its --help and --version plus INCLUDE, turns the
# help's "Exit status:" paragraph into the EXIT STATUS section, and fails unless the page has
# every section a tool's page needs.
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${NAME} --include=${INCLUDE}
    --output=${OUTPUT}.tmp ${TOOL}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${TOOL}")
endif()
file(READ ${OUTPUT}.tmp page)
file(REMOVE ${OUTPUT}.tmp)
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" page "${page}")
foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "\"EXIT STATUS\"" ENVIRONMENT FILES EXAMPLES)
  string(FIND "${page}" "\n.SH ${section}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${OUTPUT}: no section ${section}: the tool's --help or ${INCLUDE} lacks it")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${page}")
