// The answer file of the local stand-in service, and how an answer is chosen
// for a request.
//
// The file is one JSON object from route ("METHOD /path") to answer:
//   {"GET /v1/sdk/bootstrap": {"status": 200, "body": {...}},
//    "POST /v1/sdk/key-access-plan": {"status": 200, "body": {...}, "echo_request": true}, ...}
// `status` defaults to 200; `body` is any JSON value, sent back as it stands
// in the file. `echo_request` (on a POST route) makes a successful answer
// describe the request actually received: its request summary is filled from
// the request (operation, workload, resource, profile, the artifact digest
// itself and whether a content digest, key reference or decision id came,
// label and attribute counts), and a key-access plan's decision follows the
// request's operation and key reference, its key-transport mode (when the
// answer has one) being "local_provided" when the request names no key or
// one of the default key ids under which the local operations report an
// inline key ("local-tdf-key", "local-symmetric-key",
// "local-detached-signature-key") and "wrapped_key_reference" for any other
// (managed) key reference; so one file serves every operation, profile and
// kind of key, and its answers show the digests of the caller's own bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "http_server/http_server.hpp"

namespace krovel::standin {

struct Answer {
    int status = 200;
    std::string body;  // the JSON text of `body`, exactly as in the file
    bool echo_request = false;
};

using AnswerMap = std::map<std::string, Answer, std::less<>>;

// Reads an answer file's text; the error names the fault with its position.
Result<AnswerMap, std::string> parse_answers(std::string_view text);
Result<AnswerMap, std::string> load_answers(const std::string& path);

// The answer to one request: the route's answer (adapted when it asks to echo
// the request), or 404 with {"error":"no answer for this route"} for a route
// the file does not name. The query string does not take part in the match.
http_server::ScriptedResponse answer_request(const AnswerMap& answers, const http_server::RecordedRequest& request);

// The log entry of one request: a line with method and target, then one
// indented line per header as received (the Authorization value shown as
// its scheme and "<redacted>"), then the body on one indented line, line
// breaks inside values written as "\n" and "\r".
std::string log_line(const http_server::RecordedRequest& request);

}  // namespace krovel::standin
