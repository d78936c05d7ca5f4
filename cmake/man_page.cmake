# cmake -DHELP2MAN=... -DTOOL=path -DNAME=text -DINCLUDE=file.h2m -DOUTPUT=page.1 -P man_page.cmake
# Writes TOOL's manual page with help2man from its --help and --version plus INCLUDE, turns the
# help's "Exit status:" paragraph into the EXIT STATUS section, and fails unless the page has
# every section a tool's page needs and no other sub-heading (help2man makes one of any line
# that ends in a colon and is followed by an indented line, which in a help text is prose).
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
string(REGEX MATCH "\n\\.SS [^\n]*" stray "${page}")
if(stray)
  string(STRIP "${stray}" stray)
  message(FATAL_ERROR "${OUTPUT}: '${stray}': a line of the tool's --help that ends in a colon "
    "before an indented line is taken for a heading; reword it")
endif()
file(WRITE ${OUTPUT} "${page}")
