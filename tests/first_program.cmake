# The first program of docs/reference.md, exactly as the reference shows
# it: its C host and key command are taken from the reference (which
# docs_reference_up_to_date keeps equal to the generator's text), the host
# is built as a C99 program linked to the shared library only, and both run
# against the stand-in service with a key file of the test's own.
set(KROVEL_FIRST_PROGRAM_DIR ${CMAKE_CURRENT_BINARY_DIR}/first_program)
add_custom_command(
  OUTPUT ${KROVEL_FIRST_PROGRAM_DIR}/first_host.c ${KROVEL_FIRST_PROGRAM_DIR}/key_command
    ${KROVEL_FIRST_PROGRAM_DIR}/steps.sh
  COMMAND ${CMAKE_COMMAND} -DREFERENCE=${PROJECT_SOURCE_DIR}/docs/reference.md -DOUT_DIR=${KROVEL_FIRST_PROGRAM_DIR}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/c_host/extract_first_program.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/reference.md ${CMAKE_CURRENT_SOURCE_DIR}/c_host/extract_first_program.cmake
  COMMENT "Taking the first program from docs/reference.md")
# key_command and steps.sh are listed so that the host's build writes them too.
add_executable(reference_first_host ${KROVEL_FIRST_PROGRAM_DIR}/first_host.c ${KROVEL_FIRST_PROGRAM_DIR}/key_command
  ${KROVEL_FIRST_PROGRAM_DIR}/steps.sh)
target_link_libraries(reference_first_host PRIVATE krovel_sdk)
set_target_properties(reference_first_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(reference_first_host PRIVATE -std=c99 -pedantic -Wall -Werror)

add_test(NAME reference_first_program
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin>
    ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_first_program.sh $<TARGET_FILE:reference_first_host>
    ${KROVEL_FIRST_PROGRAM_DIR}/key_command)
set_tests_properties(reference_first_program PROPERTIES PASS_REGULAR_EXPRESSION "first program: all checks passed")

# The reference's steps themselves, run with sh as shown, in an empty
# directory holding the two files, against this build installed under a
# scratch $HOME: they build the host with pkg-config, make the input and
# the key file, start the installed stand-in, wait for its port file, run
# the host and stop the stand-in. Sanitizer builds are left out: their
# library needs the sanitizer runtime loaded first.
if(KROVEL_SANITIZE STREQUAL "")
  add_test(NAME reference_first_program_steps
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_first_program_steps.sh ${PROJECT_BINARY_DIR}
      ${KROVEL_FIRST_PROGRAM_DIR})
  set_tests_properties(reference_first_program_steps PROPERTIES
    PASS_REGULAR_EXPRESSION "first program steps: all checks passed")
endif()
