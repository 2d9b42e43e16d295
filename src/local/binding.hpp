// Content and artifact bindings, and the outcome of one preparation.
//
// `LocalContentBinding` names the content: tenant, digest, size and content
// identifier. `LocalArtifactBinding` joins that identity to the policy inputs
// of a protection (workload, resource, purpose, labels, attributes) and to the
// policy's binding targets, and seals them with `binding_hash`: the digest
// text of the binding's canonical bytes, which are its compact JSON without
// the `binding_hash` member. Every artifact carries that hash; the TDF and
// envelope associated data include it and a detached signature signs the
// canonical bytes. Bindings are written, never read back: a verifier rebuilds
// one from an artifact's fields and compares hashes.
//
// `PreparedLocalProtection` is what a preparation returns: the caller, both
// bindings and the three service answers they rest on.
//
// All three are plain values owning their fields. Writing JSON cannot fail,
// so building a binding cannot fail either.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "local/request.hpp"
#include "models/models.hpp"

namespace krovel::local {

struct LocalContentBinding {
    std::string tenant_id;
    std::string content_digest;
    uint64_t content_size_bytes = 0;
    std::string raw_cid;

    LocalContentBinding clone() const { return *this; }

    static constexpr std::string_view json_name = "LocalContentBinding";
    static constexpr auto json_fields() {
        using R = LocalContentBinding;
        return std::make_tuple(json::required("tenant_id", &R::tenant_id),
                               json::required("content_digest", &R::content_digest),
                               json::required("content_size_bytes", &R::content_size_bytes),
                               json::required("raw_cid", &R::raw_cid));
    }
};

struct LocalArtifactBinding {
    uint8_t version = 1;
    std::string tenant_id;
    std::string raw_cid;
    std::string content_digest;
    uint64_t content_size_bytes = 0;
    WorkloadDescriptor workload;
    ResourceDescriptor resource;
    std::optional<std::string> purpose;
    std::vector<std::string> labels;
    std::map<std::string, std::string> attributes;
    std::vector<std::string> binding_targets;
    std::string binding_hash;  // last: the canonical bytes are every field before it

    static constexpr std::string_view json_name = "LocalArtifactBinding";
    static constexpr auto json_fields() {
        using R = LocalArtifactBinding;
        return std::make_tuple(
            json::required("version", &R::version), json::required("tenant_id", &R::tenant_id),
            json::required("raw_cid", &R::raw_cid), json::required("content_digest", &R::content_digest),
            json::required("content_size_bytes", &R::content_size_bytes), json::required("workload", &R::workload),
            json::required("resource", &R::resource), json::optional("purpose", &R::purpose),
            json::defaulted("labels", &R::labels), json::defaulted("attributes", &R::attributes),
            json::defaulted("binding_targets", &R::binding_targets),
            json::required("binding_hash", &R::binding_hash));
    }
};

struct PreparedLocalProtection {
    RequestContext caller;
    LocalContentBinding content_binding;
    LocalArtifactBinding artifact_binding;
    SdkBootstrapResponse bootstrap;
    SdkPolicyResolveResponse policy_resolution;
    SdkProtectionPlanResponse protection_plan;

    static constexpr std::string_view json_name = "PreparedLocalProtection";
    static constexpr auto json_fields() {
        using R = PreparedLocalProtection;
        return std::make_tuple(json::required("caller", &R::caller),
                               json::required("content_binding", &R::content_binding),
                               json::required("artifact_binding", &R::artifact_binding),
                               json::required("bootstrap", &R::bootstrap),
                               json::required("policy_resolution", &R::policy_resolution),
                               json::required("protection_plan", &R::protection_plan));
    }
};

// The canonical bytes of a binding: its compact JSON object with every field
// but `binding_hash`, in table order, written by the record's own writer.
std::string local_artifact_binding_bytes(const LocalArtifactBinding& binding);

// A version-1 binding of the content binding's identity, the request's policy
// inputs (its preferred profile plays no part) and `binding_targets` in their
// order, with `binding_hash` the digest text of its canonical bytes.
// Deterministic: equal inputs give equal bytes and hashes.
LocalArtifactBinding build_local_artifact_binding(const LocalContentBinding& content,
                                                  const LocalProtectionRequest& request,
                                                  std::vector<std::string> binding_targets);

// Copies into an artifact the binding it carries in the clear (an envelope
// or a detached signature artifact): the content's tenant, identifier,
// digest and size, the request's policy inputs, and the binding's targets
// and hash.
template <class Artifact>
void set_clear_binding(Artifact& artifact, const PreparedLocalProtection& prepared,
                       const LocalProtectionRequest& request) {
    const LocalContentBinding& content = prepared.content_binding;
    artifact.tenant_id = content.tenant_id;
    artifact.raw_cid = content.raw_cid;
    artifact.content_digest = content.content_digest;
    artifact.content_size_bytes = content.content_size_bytes;
    artifact.workload = request.workload;
    artifact.resource = request.resource;
    artifact.purpose = request.purpose;
    artifact.labels = request.labels;
    artifact.attributes = request.attributes;
    artifact.binding_targets = prepared.artifact_binding.binding_targets;
    artifact.binding_hash = prepared.artifact_binding.binding_hash;
}

}  // namespace krovel::local
