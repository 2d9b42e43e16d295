// The tests' HTTP fixture: the scripted server of tools/http_server (the one
// the local stand-in service runs on), started inside the test process on an
// ephemeral loopback port. See tools/http_server/http_server.hpp.
#pragma once

#include "http_server/http_server.hpp"

namespace krovel::testing {

using RecordedRequest = http_server::RecordedRequest;
using ScriptedResponse = http_server::ScriptedResponse;
using HttpFixture = http_server::HttpServer;
using http_server::gzip_encode;

}  // namespace krovel::testing
