# Writes the package's copyright file (machine-readable Debian format): the program's own
# paragraph (copyright.in), then one paragraph per shipped part of another project, each with the
# text of its licence as that project ships it. Run at install time by packaging/CMakeLists.txt with
#   OUT   the file to write
#   HEAD  copyright.in
#   PARTS a list of "files;copyright;licence name;licence file" quadruples, joined by "|"
file(READ "${HEAD}" text)
string(REPLACE "|" ";" parts "${PARTS}")
list(LENGTH parts count)
set(index 0)
while(index LESS count)
  math(EXPR c "${index} + 1")
  math(EXPR n "${index} + 2")
  math(EXPR f "${index} + 3")
  list(GET parts ${index} files)
  list(GET parts ${c} holder)
  list(GET parts ${n} licence)
  list(GET parts ${f} licence_file)
  math(EXPR index "${index} + 4")
  if(NOT EXISTS "${licence_file}")
    message(FATAL_ERROR "The licence of ${files} is missing: ${licence_file}")
  endif()
  file(READ "${licence_file}" body)
  string(STRIP "${body}" body)
  # The licence text as a field's continuation lines: indented, each empty line as " ."
  string(REGEX REPLACE "[ \t]+\n" "\n" body "${body}")
  string(REPLACE "\n\n" "\n.\n" body "${body}")
  string(REPLACE "\n\n" "\n.\n" body "${body}")  # a run of empty lines
  string(REPLACE "\n" "\n " indented "\n${body}")
  string(APPEND text "\nFiles: ${files}\nCopyright: ${holder}\nLicense: ${licence}${indented}\n")
endwhile()
file(WRITE "${OUT}" "${text}")
