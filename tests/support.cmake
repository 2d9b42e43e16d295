# The scripted HTTP test server, shared by every test that talks to the
# service (and by the client benchmark).
# zlib makes the gzip answers really compressed; without it they hold stored
# blocks, which inflate the same.
find_package(ZLIB)
find_package(OpenSSL 3 REQUIRED)

add_library(krovel_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/http_fixture.cpp)
target_include_directories(krovel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(krovel_test_support PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(ZLIB_FOUND)
  target_link_libraries(krovel_test_support PUBLIC ZLIB::ZLIB)
  target_compile_definitions(krovel_test_support PRIVATE KROVEL_FIXTURE_HAS_ZLIB=1)
else()
  target_compile_definitions(krovel_test_support PRIVATE KROVEL_FIXTURE_HAS_ZLIB=0)
endif()

foreach(test_name builder_test client_test client_http_test client_calls_test client_concurrency_test)
  if(TARGET ${test_name})
    target_link_libraries(${test_name} PRIVATE krovel_test_support)
  endif()
endforeach()

# The benchmark directory is processed after this one; link the fixture into
# the client benchmark once it exists.
function(krovel_link_test_support_into_bench)
  if(TARGET client_bench)
    target_link_libraries(client_bench PRIVATE krovel_test_support)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL krovel_link_test_support_into_bench)
