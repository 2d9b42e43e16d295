# The forked children's clients ask the key command of the provider tests
# for their managed key.
if(TARGET fork_at_any_moment_test)
  add_dependencies(fork_at_any_moment_test key_command_helper)
  target_compile_definitions(fork_at_any_moment_test PRIVATE
    KROVEL_KEY_COMMAND_HELPER="$<TARGET_FILE:key_command_helper>")
endif()
