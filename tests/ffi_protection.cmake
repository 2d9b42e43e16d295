# The protect and access export tests open artifacts with a key command
# provider too: the stand-in key command of the provider tests.
if(TARGET ffi_protect_access_test)
  add_dependencies(ffi_protect_access_test key_command_helper)
  target_compile_definitions(ffi_protect_access_test PRIVATE
    KROVEL_KEY_COMMAND_HELPER="$<TARGET_FILE:key_command_helper>")
endif()
