// The service requests of the local operations, built from one set of policy
// inputs, each sent and its answer checked before the caller goes on.
//
// Every local operation tells the service the same policy inputs in each of
// its requests: the workload, the resource, the purpose, the labels and the
// attributes of the request it protects, or of the artifact (or TDF
// manifest) it opens. `PolicyInputs` borrows them from whichever record holds
// them; the functions below copy them into one request record each, send it
// with the client's service call, and test the answer with the check that
// belongs to it (local/checks.hpp). The request record is released as soon as
// its answer has arrived.
//
// Failure: the service call's error (transport, status, decoding) or the
// check's InvalidInput refusal, unchanged; the answer is then released and
// nothing else is sent. Each function sends exactly one request. Stateless;
// any thread; the client is only read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "error/result.hpp"
#include "models/models.hpp"

namespace krovel::local {

// The policy inputs of one operation, borrowed from the record that holds
// them for as long as the operation runs.
struct PolicyInputs {
    const WorkloadDescriptor& workload;
    const ResourceDescriptor& resource;
    const std::optional<std::string>& purpose;
    const std::vector<std::string>& labels;
    const std::map<std::string, std::string>& attributes;
};

// The policy inputs of any record that names them as the protection request
// does (a request, a TDF manifest, an envelope or detached signature
// artifact).
template <class Record>
PolicyInputs policy_inputs_of(const Record& r) {
    return PolicyInputs{r.workload, r.resource, r.purpose, r.labels, r.attributes};
}

// A service request record carrying copies of `in` (workload, resource,
// purpose, labels, attributes); its other fields are left to the caller.
template <class Request>
Request request_with(const PolicyInputs& in) {
    Request out;
    out.workload = in.workload;
    out.resource = in.resource;
    out.purpose = in.purpose;
    out.labels = in.labels;
    out.attributes = in.attributes;
    return out;
}

// A policy resolution for `operation` of the content named by its digest and
// size, checked by that operation's check (protect: local protection; access:
// local access; rewrap: local only).
Result<SdkPolicyResolveResponse> resolve_policy(const Client& client, const PolicyInputs& in,
                                                ProtectionOperation operation, const std::string& content_digest,
                                                uint64_t content_size_bytes);

// A protection plan for a rewrap of the content named by its digest and size
// into an artifact of `profile` (the preferred profile), checked to keep the
// rewrap local (allowed, local, no plaintext sent, raw keys refused).
Result<SdkProtectionPlanResponse> plan_rewrap_protection(const Client& client, const PolicyInputs& in,
                                                         ArtifactProfile profile, const std::string& content_digest,
                                                         uint64_t content_size_bytes);

// A key-access plan for `operation` on `profile`, naming `key_reference`,
// checked to allow local cryptography for that operation and profile.
Result<SdkKeyAccessPlanResponse> plan_key_access(const Client& client, const PolicyInputs& in,
                                                 KeyAccessOperation operation, ArtifactProfile profile,
                                                 std::string_view key_reference, const std::string& content_digest);

// Registers an artifact of `profile` by its digest for `operation`, with the
// key reference it was sealed (or signed) under; locator and decision id
// none. Checked: accepted, no plaintext sent.
Result<SdkArtifactRegisterResponse> register_artifact(const Client& client, const PolicyInputs& in,
                                                      ProtectionOperation operation, ArtifactProfile profile,
                                                      const std::string& artifact_digest,
                                                      std::string_view key_reference);

// Reports that `event` succeeded on the artifact of `profile` with the given
// digest: outcome "success", decision id and time none. Checked: accepted,
// plaintext transport forbidden.
Result<SdkEvidenceIngestResponse> report_success(const Client& client, const PolicyInputs& in,
                                                 EvidenceEventType event, ArtifactProfile profile,
                                                 const std::string& artifact_digest);

}  // namespace krovel::local
