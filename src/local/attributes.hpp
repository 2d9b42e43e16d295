// The attribute operations: a TDF artifact's manifest attributes replaced
// whole, or edited (removals, then sets), and the artifact resealed under the
// same key with its `meta_version` raised by one (the largest value staying
// as it is). The service sees each as a rewrap of a TDF artifact.
//
// Each opens the artifact's manifest with the key first (workflow label
// "local TDF attribute rewrite"; a managed key for an artifact without a
// `policy_context` is refused before anything is sent, with "local TDF
// attribute rewrite still requires inline symmetric key material ..." naming
// the quoted reference), changes its attributes and rewrites the artifact
// under the changed manifest (local/tdf_rewrite.hpp, whose requests all carry
// the new attributes).
//
// Failure, ownership and threads: as for the rewrite (local/tdf_rewrite.hpp);
// the attributes and the edit are taken over.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "client/client.hpp"
#include "error/result.hpp"
#include "local/request.hpp"
#include "local/symmetric_key_source.hpp"
#include "local/tdf_rewrite.hpp"

namespace krovel::local {

// Replaces the manifest's attributes with `attributes` and reseals under the
// same key, `meta_version` raised by one.
Result<LocalTdfRewrapResult> set_tdf_attributes_using_key_source(const Client& client,
                                                                 const LocalSymmetricKeySource& source,
                                                                 std::span<const uint8_t> artifact_bytes,
                                                                 std::map<std::string, std::string> attributes);

// Applies `edit` to the manifest's attributes (removals, then sets) and
// reseals under the same key, `meta_version` raised by one.
Result<LocalTdfRewrapResult> edit_tdf_attributes_using_key_source(const Client& client,
                                                                  const LocalSymmetricKeySource& source,
                                                                  std::span<const uint8_t> artifact_bytes,
                                                                  LocalAttributeEdit edit);

}  // namespace krovel::local
