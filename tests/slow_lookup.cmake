# A host whose service name does not resolve in time: the call ends at its
# time-out, a fork and other threads' calls do not wait for the lookup, and
# the library may be unloaded while the lookup goes on. The host answers
# libcurl's getaddrinfo itself, so it exports that symbol.
krovel_add_loading_host(slow_lookup_host)
target_link_options(slow_lookup_host PRIVATE "LINKER:--export-dynamic-symbol=getaddrinfo")
add_test(NAME slow_lookup_host
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin>
    $<TARGET_FILE:slow_lookup_host> $<TARGET_FILE:krovel_sdk>)
set_tests_properties(slow_lookup_host PROPERTIES
  PASS_REGULAR_EXPRESSION "slow lookup host: all checks passed" FAIL_REGULAR_EXPRESSION "FAIL ")
# The host unloads the library, which leaves OpenSSL's algorithm
# descriptions it fetched allocated: LeakSanitizer is told of those only,
# which it finds by the fetch in their allocation's stack (hence the full
# unwinding).
if(KROVEL_SANITIZE STREQUAL "address")
  set_tests_properties(slow_lookup_host PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan_unload.supp")
endif()
