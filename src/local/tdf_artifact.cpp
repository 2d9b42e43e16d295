#include "local/tdf_artifact.hpp"

#include "json/json.hpp"

namespace krovel::local {

std::string LocalTdfArtifact::serialize() const {
    // Nearly all of the bytes are the payload's sealed text, second to last.
    // The fields before it are written once to learn their length, so that
    // the text is allocated once at its full size: the sealed text is base64,
    // which needs no escapes, and after it come only `aad_hash` (a byte
    // escaped takes at most six) and the keys and punctuation.
    constexpr size_t kPayloadText = 15;
    static_assert(std::get<kPayloadText>(json_fields()).key == "payload_ciphertext_b64");
    std::string out;
    out.reserve(1024);
    json::write_leading<kPayloadText>(out, *this);
    const size_t bound = out.size() + payload_ciphertext_b64.size() + 6 * aad_hash.size() + 64;
    out.clear();
    out.reserve(bound);
    json::write(out, *this);
    return out;
}

}  // namespace krovel::local
