# Hosts whose own fork handlers call the library: one row for each phase a
# handler runs in (prepare, parent, child), and for a child handler that
# starts a thread that calls (child_thread), registered before or after the
# host loads the library (dlopen), each forking 20 times while another
# thread calls, or while another thread calls and forks too. Left out of the
# sanitizer builds: their allocators take locks of their own that they do
# not hold across fork(), so a child forked while another thread allocates
# can wait for good whatever the library does.
if(KROVEL_SANITIZE STREQUAL "")
  krovel_add_loading_host(fork_handler_host)
  foreach(phase prepare parent child child_thread)
    foreach(order before after)
      foreach(forkers 1 2)
        set(name fork_handler_${phase}_registered_${order}_loading_${forkers}_forking)
        add_test(NAME ${name}
          COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin>
            $<TARGET_FILE:fork_handler_host> $<TARGET_FILE:krovel_sdk> ${phase} ${order} ${forkers})
        set_tests_properties(${name} PROPERTIES TIMEOUT 120)
      endforeach()
    endforeach()
  endforeach()

  # A fork from a signal handler on a thread that waits inside the library
  # for another thread's fork, whose prepare handler takes its time.
  krovel_add_loading_host(signal_fork_host)
  add_test(NAME signal_fork_host
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/c_host/run_with_standin.sh $<TARGET_FILE:krovel_standin>
      $<TARGET_FILE:signal_fork_host> $<TARGET_FILE:krovel_sdk>)
  set_tests_properties(signal_fork_host PROPERTIES TIMEOUT 120
    PASS_REGULAR_EXPRESSION "signal fork host: 20 rounds ended" FAIL_REGULAR_EXPRESSION "FAIL ")
endif()
