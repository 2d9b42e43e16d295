# Writes the two files of the reference's first program into OUT_DIR as
# REFERENCE shows them: first_host.c, the C block that begins
# "/* first_host.c:", and key_command, the shell block that begins
# "#!/bin/sh", made executable; and steps.sh, the shell block of the steps
# that build and run them (it begins "export PKG_CONFIG_PATH").
#   cmake -DREFERENCE=docs/reference.md -DOUT_DIR=DIR -P extract_first_program.cmake
file(READ "${REFERENCE}" text)

function(write_block fence first_line out_file)
  set(opening "```${fence}\n${first_line}")
  string(FIND "${text}" "${opening}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${REFERENCE} shows no ${fence} block beginning with ${first_line}")
  endif()
  string(LENGTH "```${fence}\n" fence_length)
  math(EXPR start "${start} + ${fence_length}")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "\n```\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${REFERENCE}: the ${fence} block beginning with ${first_line} is not closed")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} block)
  file(WRITE "${out_file}" "${block}")
endfunction()

write_block(c "/* first_host.c:" "${OUT_DIR}/first_host.c")
write_block(sh "#!/bin/sh" "${OUT_DIR}/key_command")
write_block(sh "export PKG_CONFIG_PATH" "${OUT_DIR}/steps.sh")
file(CHMOD "${OUT_DIR}/key_command" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
