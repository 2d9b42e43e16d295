# The stack test runs every export, the command provider's included: it
# starts the stand-in key command of the provider tests.
if(TARGET ffi_call_stack_test)
  add_dependencies(ffi_call_stack_test key_command_helper)
  target_compile_definitions(ffi_call_stack_test PRIVATE
    KROVEL_KEY_COMMAND_HELPER="$<TARGET_FILE:key_command_helper>")
endif()
