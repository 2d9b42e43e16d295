# C boundary checks that need more than a GoogleTest program.

# Only krovel_sdk_* functions may leave the shared library.
add_test(NAME ffi_exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:krovel_sdk> -P ${CMAKE_CURRENT_SOURCE_DIR}/c_host/check_exports.cmake)

# A host written in C99, linked to the shared library only, driving it
# through the public header.
add_executable(ffi_c_host ${CMAKE_CURRENT_SOURCE_DIR}/c_host/frame_host.c)
target_link_libraries(ffi_c_host PRIVATE krovel_sdk)
set_target_properties(ffi_c_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(ffi_c_host PRIVATE -std=c99 -Wall -Werror)
add_test(NAME ffi_c_host COMMAND ffi_c_host)

# The example host builds with -std=c99 -Wall -Werror (examples/) and runs.
if(TARGET demo_host)
  add_test(NAME ffi_demo_host COMMAND demo_host)
  set_tests_properties(ffi_demo_host PROPERTIES
    PASS_REGULAR_EXPRESSION "Invalid input: JSON argument cannot be null")
endif()

# `cmake --install` puts the library, the header, krovel_sdk.pc, the CMake
# package, the stand-in service and the reference in place; a host builds
# against them with pkg-config alone and as a CMake project; an install build
# (tests off) builds only what it installs. Sanitizer builds are left out:
# their library needs the sanitizer runtime loaded first.
if(KROVEL_SANITIZE STREQUAL "")
  add_test(NAME ffi_install
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/check_install.sh
      ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples/demo_host.c ${CMAKE_CURRENT_BINARY_DIR}/install_check
      ${PROJECT_SOURCE_DIR})
  set_tests_properties(ffi_install PROPERTIES PASS_REGULAR_EXPRESSION "install check: passed")
endif()

# A C99 host, linked to the shared library only, that calls every service
# export against the local stand-in service started for the test.
add_executable(ffi_service_host ${CMAKE_CURRENT_SOURCE_DIR}/c_host/service_host.c)
target_link_libraries(ffi_service_host PRIVATE krovel_sdk)
set_target_properties(ffi_service_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(ffi_service_host PRIVATE -std=c99 -Wall -Werror)
add_test(NAME ffi_service_host
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin> $<TARGET_FILE:ffi_service_host>)
set_tests_properties(ffi_service_host PROPERTIES PASS_REGULAR_EXPRESSION "service host: all checks passed")

# The example host against the stand-in service, as scripts/demo runs it:
# a file's bytes protected as TDF and envelope artifacts with an inline and a
# managed key and opened again, a tampered artifact refused with the
# binding's text, a TDF artifact rewrapped under a new key, edited and opened
# with it, and a detached signature verified and then refused for changed
# content (the host exits non-zero when a step fails).
if(TARGET demo_host)
  add_test(NAME ffi_demo_host_with_standin
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin>
      $<TARGET_FILE:demo_host> ${PROJECT_SOURCE_DIR}/README.md)
  set_tests_properties(ffi_demo_host_with_standin PROPERTIES
    PASS_REGULAR_EXPRESSION "access returned NULL: Invalid input: local TDF binding hash does not match the embedded metadata binding\n.*access TDF \\(new inline key\\): plaintext back, rewrap and edit ok\n.*verify returned NULL: Invalid input: detached signature content digest does not match the provided content\nmain job: 4 round trips checked, tampered artifact refused, rewrap and edit checked, signature verified and changed content refused\nkrovel_sdk_client_free: done"
    FAIL_REGULAR_EXPRESSION "failed:|unexpectedly|FAILED")
endif()
