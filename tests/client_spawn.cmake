# The spawn test's client with a managed key asks the stand-in key command of
# the provider tests for it.
if(TARGET client_spawn_test)
  add_dependencies(client_spawn_test key_command_helper)
  target_compile_definitions(client_spawn_test PRIVATE
    KROVEL_KEY_COMMAND_HELPER="$<TARGET_FILE:key_command_helper>")
endif()
