#include "standin/answers.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "models/models.hpp"

namespace krovel::standin {

namespace {

struct AnswerRecord {
    uint64_t status = 200;
    json::RawSpan body;
    bool echo_request = false;

    static constexpr std::string_view json_name = "Answer";
    static constexpr auto json_fields() {
        using R = AnswerRecord;
        return std::make_tuple(json::defaulted("status", &R::status, uint64_t{200}),
                               json::required("body", &R::body),
                               json::defaulted("echo_request", &R::echo_request));
    }
};

// The key ids under which the local operations report an inline key.
constexpr std::string_view kDefaultKeyIds[] = {"local-tdf-key", "local-symmetric-key", "local-detached-signature-key"};

bool names_managed_key(const std::optional<std::string>& key_reference) {
    if (!key_reference) return false;
    for (std::string_view id : kDefaultKeyIds) {
        if (*key_reference == id) return false;
    }
    return true;
}

// The fields every request summary shares, as the request gives them.
template <class Request, class Summary>
void summarize(const Request& in, Summary& out) {
    out.workload_application = in.workload.application;
    out.workload_environment = in.workload.environment;
    out.workload_component = in.workload.component;
    out.resource_kind = in.resource.kind;
    out.resource_id = in.resource.id;
    out.mime_type = in.resource.mime_type;
    out.purpose = in.purpose;
    out.label_count = in.labels.size();
    out.attribute_count = in.attributes.size();
}

void adapt(const SdkPolicyResolveRequest& in, SdkPolicyResolveResponse& out) {
    summarize(in, out.request_summary);
    out.request_summary.operation = in.operation;
    out.request_summary.content_digest_present = in.content_digest.has_value();
    out.request_summary.content_size_bytes = in.content_size_bytes;
}

void adapt(const SdkProtectionPlanRequest& in, SdkProtectionPlanResponse& out) {
    summarize(in, out.request_summary);
    out.request_summary.operation = in.operation;
    if (in.preferred_artifact_profile) out.request_summary.preferred_artifact_profile = *in.preferred_artifact_profile;
    out.request_summary.content_digest_present = in.content_digest.has_value();
    out.request_summary.content_size_bytes = in.content_size_bytes;
}

// Also picks the key-transport mode that suits the key: the local
// operations name an inline key by their default key id and a managed key
// by its own reference; the caller's own key stays local, a managed one
// travels as a wrapped reference.
void adapt(const SdkKeyAccessPlanRequest& in, SdkKeyAccessPlanResponse& out) {
    summarize(in, out.request_summary);
    out.decision.operation = in.operation;
    out.request_summary.operation = in.operation;
    out.decision.key_reference_present = in.key_reference.has_value();
    out.request_summary.key_reference_present = in.key_reference.has_value();
    out.request_summary.content_digest_present = in.content_digest.has_value();
    if (out.execution.key_transport) {
        out.execution.key_transport->mode = names_managed_key(in.key_reference) ? KeyTransportMode::WrappedKeyReference
                                                                                : KeyTransportMode::LocalProvided;
    }
    if (in.artifact_profile) {
        out.execution.artifact_profile = *in.artifact_profile;
        out.request_summary.artifact_profile = *in.artifact_profile;
    }
}

void adapt(const SdkArtifactRegisterRequest& in, SdkArtifactRegisterResponse& out) {
    summarize(in, out.request_summary);
    out.request_summary.operation = in.operation;
    out.request_summary.artifact_profile = in.artifact_profile;
    out.request_summary.artifact_digest = in.artifact_digest;
    out.request_summary.artifact_locator_present = in.artifact_locator.has_value();
    out.request_summary.decision_id_present = in.decision_id.has_value();
    out.request_summary.key_reference_present = in.key_reference.has_value();
}

void adapt(const SdkEvidenceIngestRequest& in, SdkEvidenceIngestResponse& out) {
    summarize(in, out.request_summary);
    out.request_summary.event_type = in.event_type;
    out.request_summary.artifact_profile = in.artifact_profile;
    out.request_summary.artifact_digest_present = in.artifact_digest.has_value();
    out.request_summary.decision_id_present = in.decision_id.has_value();
    out.request_summary.outcome = in.outcome;
    out.request_summary.occurred_at = in.occurred_at;
}

// The answer `body` adapted to `request_body`; unchanged when either does
// not read as the route's record.
template <class Request, class Response>
std::string echo(const std::string& body, const std::string& request_body) {
    auto request = json::read_bytes<Request>(request_body);
    auto answer = json::read_text<Response>(body);
    if (!request.ok() || !answer.ok()) return body;
    Response out = std::move(answer).value();
    adapt(request.value(), out);
    return json::to_json(out);
}

std::string echo_request(std::string_view route, const std::string& body, const std::string& request_body) {
    if (route == "POST /v1/sdk/policy-resolve") {
        return echo<SdkPolicyResolveRequest, SdkPolicyResolveResponse>(body, request_body);
    }
    if (route == "POST /v1/sdk/protection-plan") {
        return echo<SdkProtectionPlanRequest, SdkProtectionPlanResponse>(body, request_body);
    }
    if (route == "POST /v1/sdk/key-access-plan") {
        return echo<SdkKeyAccessPlanRequest, SdkKeyAccessPlanResponse>(body, request_body);
    }
    if (route == "POST /v1/sdk/artifact-register") {
        return echo<SdkArtifactRegisterRequest, SdkArtifactRegisterResponse>(body, request_body);
    }
    if (route == "POST /v1/sdk/evidence") {
        return echo<SdkEvidenceIngestRequest, SdkEvidenceIngestResponse>(body, request_body);
    }
    return body;
}

}  // namespace

Result<AnswerMap, std::string> parse_answers(std::string_view text) {
    auto read = json::read_bytes<std::map<std::string, AnswerRecord>, json::MapCodec<AnswerRecord>>(text);
    if (!read.ok()) return err(std::string("invalid answer file: ") + read.error().message);
    AnswerMap answers;
    for (const auto& [route, record] : read.value()) {
        Answer answer;
        answer.status = static_cast<int>(record.status);
        answer.body = std::string(text.substr(record.body.begin, record.body.end - record.body.begin));
        answer.echo_request = record.echo_request;
        answers.emplace(route, std::move(answer));
    }
    return answers;
}

Result<AnswerMap, std::string> load_answers(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("cannot open answer file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse_answers(text.str());
}

http_server::ScriptedResponse answer_request(const AnswerMap& answers, const http_server::RecordedRequest& request) {
    std::string_view path = request.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    std::string route = request.method + " " + std::string(path);
    auto it = answers.find(route);
    if (it == answers.end()) return http_server::ScriptedResponse::json(R"({"error":"no answer for this route"})", 404);
    const Answer& answer = it->second;
    if (answer.echo_request && answer.status < 300) {
        return http_server::ScriptedResponse::json(echo_request(route, answer.body, request.body), answer.status);
    }
    return http_server::ScriptedResponse::json(answer.body, answer.status);
}

std::string log_line(const http_server::RecordedRequest& request) {
    const auto append_escaped = [](std::string& out, std::string_view text) {
        for (char c : text) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else out += c;
        }
    };
    std::string line = request.method + " " + request.target + "\n";
    for (const auto& [name, value] : request.headers) {
        line += "    ";
        append_escaped(line, name);
        line += ": ";
        if (http_server::iequals(name, "authorization")) {
            // The scheme shows; the credentials never do.
            const size_t space = value.find(' ');
            if (space != std::string::npos) line.append(value, 0, space + 1);
            line += "<redacted>";
        } else {
            append_escaped(line, value);
        }
        line += '\n';
    }
    if (!request.body.empty()) {
        line += "    ";
        append_escaped(line, request.body);
        line += '\n';
    }
    return line;
}

}  // namespace krovel::standin
