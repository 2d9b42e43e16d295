// The steps that every rewrap of an existing artifact shares (a TDF artifact's
// rewrite and an envelope's rewrap): one open and one seal, between the
// service's answers and the registration of the new artifact; `rewrap_into`
// runs them all.
//
//   ask     the bootstrap (rewrap, the profile), a policy resolution, a
//           protection plan and a key-access plan, all for rewrap and all
//           from the same policy inputs, each checked as it arrives; no
//           request follows a refusal. The key-access plan names the current
//           source's managed reference, or the default key id for an inline
//           key (never a provider name);
//   reseal  the current key and then the new key, both resolved under the
//           plan's key-transport guidance before anything is decrypted (a
//           managed source asks its provider once each time); the old
//           payload opened with the current key and compared with the
//           content it names (digest first); a preparation built from the
//           answers without any protect request (the old artifact's tenant,
//           content digest and content identifier, the plaintext's size, the
//           policy inputs bound to the policy answer's binding targets); the
//           new artifact sealed with the new key;
//   report  the new artifact's compact JSON and its digest, registered for
//           rewrap (under the new key's reference) and reported as a
//           successful rewrap.
//
// Failures are the steps' own SdkErrors, unchanged; nothing partial is
// returned. Keys live only in self-wiping keys owned by these steps: the
// current key is wiped as soon as the payload is open, the new key as soon
// as the new artifact is sealed, and both on every failure path. The
// plaintext lives only in a wiping buffer, zeroed when it is released (once
// sealed, or on failure). The old artifact is taken over and released once
// its payload is open. Runs on the caller's thread; the client is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.hpp"
#include "crypto/digest.hpp"
#include "crypto/secure_buffer.hpp"
#include "error/result.hpp"
#include "local/binding.hpp"
#include "local/key_resolution.hpp"
#include "local/request.hpp"
#include "local/service_requests.hpp"
#include "local/symmetric_key_source.hpp"
#include "models/models.hpp"

namespace krovel::local {

// What tells one rewrap from another.
struct RewrapWorkflow {
    ArtifactProfile profile;
    std::string_view default_key_id;  // an inline key's reference
    std::string_view workflow_label;  // in the key-resolution messages
};

// The four answers a rewrap rests on, each accepted by its check.
struct RewrapAnswers {
    SdkBootstrapResponse bootstrap;
    SdkPolicyResolveResponse policy_resolution;
    SdkProtectionPlanResponse protection_plan;
    SdkKeyAccessPlanResponse key_access_plan;
};

// The protection request of a reseal: the policy inputs, copied, and the
// workflow's profile as the preferred one.
LocalProtectionRequest rewrap_request(const PolicyInputs& in, ArtifactProfile profile);

// The four answers for a rewrap of the content named by `content_digest` and
// `content_size_bytes`, with the policy inputs of `request`. They are held on
// the heap (some 3 KiB): the rewrap's frame stays on the stack under the key
// commands and service calls that follow.
Result<std::unique_ptr<RewrapAnswers>> ask_for_local_rewrap(const Client& client, const RewrapWorkflow& workflow,
                                                            const LocalProtectionRequest& request,
                                                            const LocalSymmetricKeySource& current,
                                                            const std::string& content_digest,
                                                            uint64_t content_size_bytes);

// The preparation a reseal is sealed from: `content` and a copy of it, the
// binding of `request` to the policy answer's binding targets, the caller of
// the protection plan, the bootstrap (taken over) and copies of the policy
// answer and the protection plan; held on the heap, as the answers are.
std::unique_ptr<PreparedLocalProtection> reseal_preparation(const LocalContentBinding& content,
                                                            const LocalProtectionRequest& request,
                                                            RewrapAnswers& answers);

template <class Artifact>
struct Resealed {
    LocalContentBinding content_binding;
    Artifact artifact;
    std::string key_reference;  // the new key's, as the registration reports it
};

namespace detail {

// Resolves both keys, current first; either is wiped when it is released.
Result<std::pair<ResolvedSymmetricKeyMaterial, ResolvedSymmetricKeyMaterial>> resolve_rewrap_keys(
    const Client& client, const RewrapWorkflow& workflow, const LocalSymmetricKeySource& current,
    const LocalSymmetricKeySource& next, const SdkKeyAccessPlanResponse& plan);

// Opens `old` with `key`, which is wiped when this returns.
template <class Artifact, class Open>
Result<crypto::SecureBuffer> open_with(const crypto::LocalSymmetricKey key, const Artifact& old, Open open) {
    return open(key, old);
}

// Seals with `key`, which is wiped when this returns.
template <class Seal>
auto seal_with(const crypto::LocalSymmetricKey key, std::span<const uint8_t> plaintext,
               const PreparedLocalProtection& prepared, const LocalProtectionRequest& request, Seal seal) {
    return seal(key, plaintext, prepared, request);
}

}  // namespace detail

// The reseal of `old` under the new key:
//   open(const LocalSymmetricKey&, const Artifact&) -> Result<SecureBuffer>
//       the payload opened and compared with the content it names;
//   seal(const LocalSymmetricKey&, span plaintext, const
//        PreparedLocalProtection&, const LocalProtectionRequest&) ->
//       Result<Artifact>.
template <class Artifact, class Open, class Seal>
Result<Resealed<Artifact>> reseal(const Client& client, const RewrapWorkflow& workflow,
                                  const LocalSymmetricKeySource& current, const LocalSymmetricKeySource& next,
                                  RewrapAnswers& answers, const LocalProtectionRequest& request, Artifact old,
                                  Open open, Seal seal) {
    auto [current_key, next_key] =
        KROVEL_TRY(detail::resolve_rewrap_keys(client, workflow, current, next, answers.key_access_plan));
    const crypto::SecureBuffer plaintext = KROVEL_TRY(detail::open_with(std::move(current_key.key), old, open));
    const LocalContentBinding content{std::move(old.tenant_id), std::move(old.content_digest), plaintext.size(),
                                      std::move(old.raw_cid)};
    { const Artifact released = std::move(old); }
    const std::unique_ptr<const PreparedLocalProtection> prepared = reseal_preparation(content, request, answers);
    Artifact artifact = KROVEL_TRY(detail::seal_with(std::move(next_key.key), plaintext, *prepared, request, seal));
    return Resealed<Artifact>{content, std::move(artifact), std::move(next_key.key_reference)};
}

// The whole rewrap of `old` (taken over; ask, reseal, report) for the policy inputs of
// `request`, filled into `out`: a LocalTdfRewrapResult or a
// LocalEnvelopeRewrapResult, on the heap, whose original digest (and a TDF's
// manifest) the caller sets. `open` and `seal` are as for `reseal`. The
// answers are held on the heap and moved into `out` last.
template <class Out, class Artifact, class Open, class Seal>
Status<> rewrap_into(Out& out, const Client& client, const RewrapWorkflow& workflow,
                     const LocalSymmetricKeySource& current, const LocalSymmetricKeySource& next,
                     const LocalProtectionRequest& request, Artifact&& old, Open open, Seal seal) {
    const std::unique_ptr<RewrapAnswers> answers = KROVEL_TRY(
        ask_for_local_rewrap(client, workflow, request, current, old.content_digest, old.content_size_bytes));
    auto resealed = reseal(client, workflow, current, next, *answers, request, std::move(old), open, seal);
    if (!resealed.ok()) return std::move(resealed).error();
    out.content_binding = std::move(resealed->content_binding);
    out.artifact = std::move(resealed->artifact);
    out.artifact_bytes = out.artifact.serialize();
    out.artifact_digest = crypto::sha256_prefixed(out.artifact_bytes);

    const PolicyInputs in = policy_inputs_of(request);
    KROVEL_TRY_ASSIGN(out.artifact_registration,
                      register_artifact(client, in, ProtectionOperation::Rewrap, workflow.profile,
                                        out.artifact_digest, resealed->key_reference));
    KROVEL_TRY_ASSIGN(out.evidence, report_success(client, in, EvidenceEventType::Rewrap, workflow.profile,
                                                   out.artifact_digest));

    out.policy_resolution = std::move(answers->policy_resolution);
    out.protection_plan = std::move(answers->protection_plan);
    out.key_access_plan = std::move(answers->key_access_plan);
    return Unit{};
}

}  // namespace krovel::local
