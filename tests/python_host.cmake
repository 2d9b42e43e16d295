# The Python example host (examples/python) against the stand-in service,
# loading the library built here through ctypes.
#
# A sanitizer build's library needs its sanitizer runtime loaded before
# anything else, which an uninstrumented Python does not do: the runtime is
# preloaded into the Python process alone. ASan's leak report is turned off
# there (it would report the interpreter's own allocations, which it keeps to
# the end); the library's leaks are the C++ tests' to find. TSan's options
# are the test run's own.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND TARGET krovel_standin)
  set(KROVEL_PYTHON_PRELOAD "")
  set(KROVEL_SANITIZER_RUNTIME "")
  if(KROVEL_SANITIZE STREQUAL "address")
    set(KROVEL_SANITIZER_RUNTIME libasan.so)
    set(KROVEL_PYTHON_ENV ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0)
  elseif(KROVEL_SANITIZE STREQUAL "thread")
    set(KROVEL_SANITIZER_RUNTIME libtsan.so)
  endif()
  # The interpreter itself, not a launcher script in front of it (a version
  # manager's shim): the runtime is preloaded into Python alone.
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE KROVEL_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT KROVEL_PYTHON)
    set(KROVEL_PYTHON ${Python3_EXECUTABLE})
  endif()
  if(KROVEL_SANITIZER_RUNTIME)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${KROVEL_SANITIZER_RUNTIME}
      OUTPUT_VARIABLE KROVEL_RUNTIME_PATH OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(KROVEL_PYTHON_PRELOAD env LD_PRELOAD=${KROVEL_RUNTIME_PATH} ${KROVEL_PYTHON_ENV})
  endif()
  add_test(NAME python_host_with_standin
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin>
      ${KROVEL_PYTHON_PRELOAD} ${KROVEL_PYTHON} ${PROJECT_SOURCE_DIR}/examples/python/krovel_demo.py
      --library $<TARGET_FILE:krovel_sdk> ${PROJECT_SOURCE_DIR}/README.md)
  set_tests_properties(python_host_with_standin PROPERTIES
    PASS_REGULAR_EXPRESSION "access refused: Invalid input: local TDF binding hash does not match the embedded metadata binding\n.*access tdf \\(new inline key\\): plaintext back, rewrap and edit ok\n.*verify refused: Invalid input: detached signature content digest does not match the provided content\npython host: 4 round trips checked, tampered artifact refused, rewrap and edit checked, signature verified and changed content refused"
    FAIL_REGULAR_EXPRESSION "Traceback|did not come back|tampered artifact opened")

  # The example host run without --library where the system does not find
  # the library: a message saying what to pass, a non-zero exit, no
  # traceback. Nothing is loaded, so no sanitizer runtime is preloaded.
  add_test(NAME python_host_without_library
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/python_host/demo_without_library.sh ${KROVEL_PYTHON}
      ${PROJECT_SOURCE_DIR}/examples/python/krovel_demo.py)
  set_tests_properties(python_host_without_library PROPERTIES
    SKIP_RETURN_CODE 77 PASS_REGULAR_EXPRESSION "demo without library: a clear message")

  # The reference's ctypes module ("Calling from Python"), taken from
  # docs/reference.md as it stands: its declarations checked against the
  # header and against the example host's, and every export called through
  # it against the stand-in.
  add_test(NAME reference_python_ctypes
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin>
      ${KROVEL_PYTHON_PRELOAD} ${KROVEL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python_host/reference_ctypes_check.py
      ${PROJECT_SOURCE_DIR}/docs/reference.md ${PROJECT_SOURCE_DIR}/include/krovel_sdk.h $<TARGET_FILE:krovel_sdk>
      ${PROJECT_SOURCE_DIR}/examples/python/krovel_demo.py)
  set_tests_properties(reference_python_ctypes PROPERTIES
    PASS_REGULAR_EXPRESSION "reference ctypes: [0-9]+ exports declared as the header declares them, every one called, and the example declares them alike"
    FAIL_REGULAR_EXPRESSION "Traceback|reference ctypes: [^0-9]")
endif()
