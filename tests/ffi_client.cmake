# The client-handle and service-call export tests talk to the scripted
# server, answering from the stand-in service's answer file.
if(TARGET ffi_client_test)
  target_link_libraries(ffi_client_test PRIVATE krovel_test_support krovel_standin_answers)
  target_compile_definitions(ffi_client_test PRIVATE
    KROVEL_STANDIN_ANSWERS="${PROJECT_SOURCE_DIR}/tools/standin/answers.json")
endif()
