// libFuzzer target for the TDF and envelope artifacts.
//
// The first input byte picks the format; the rest is read as an artifact of
// it, from bytes, and every opening is tried with one fixed key. The rules:
//   - a failed read gives one message ending in " at line L column C";
//   - an artifact that reads writes bytes that read again to the same bytes;
//   - every opening fails with one of its own messages, or opens only what
//     was genuinely sealed: the nonce, the sealed text and the associated data
//     rebuilt from the artifact are exactly those of a seal made here, and the
//     plaintext is that seal's. A changed artifact never yields plaintext.
// Any broken rule prints the details and aborts; leaks are the sanitizer's.
//
// Built with -DKROVEL_FUZZ_SEEDS instead, the same file is a small program
// that writes the genuine artifacts as a seed corpus and a dictionary
// (scripts/fuzz artifact).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/digest.hpp"
#include "crypto/nonce_seam_for_tests.hpp"
#include "json/json.hpp"
#include "local/envelope.hpp"
#include "local/tdf.hpp"

namespace fuzz {
namespace {

using namespace krovel;
using namespace krovel::local;

// Prints the broken rule, the whole input and a detail to stderr, then aborts, so that the fuzzer
// records the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "artifact fuzz: %s\n  input (%zu bytes): %.*s\n  detail: %.*s\n", what, input.size(),
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Built once on first use: byte i is 0x42 + i, so the 32 bytes run from 0x42 to 0x61. The same key
// seals in genuine() and opens every fuzzed artifact, so an opening can succeed only on what was
// sealed here.
const crypto::LocalSymmetricKey& fuzz_key() {
    static const crypto::LocalSymmetricKey key = [] {
        std::array<uint8_t, 32> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x42 + i);
        return crypto::LocalSymmetricKey(bytes);
    }();
    return key;
}

// Views the text's bytes without copying; the span is valid only while the text it points into
// lives.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One genuine seal: what opening may give back, and for which inputs.
struct Sealed {
    std::string nonce_b64;
    std::string ciphertext_b64;
    std::string aad;
    std::string plaintext;
    auto operator<=>(const Sealed&) const = default;
};

// The artifacts are kept for the seed writer; the seals are what check_genuine compares every
// successful opening against.
struct Genuine {
    std::vector<LocalTdfArtifact> tdf;
    std::vector<LocalEnvelopeArtifact> envelope;
    std::set<Sealed> seals;
};

// Rebuilds the associated data from the artifact's own fields; the payload and manifest seals of
// one TDF share this one value.
std::string tdf_aad_of(const LocalTdfArtifact& a) {
    return tdf_aad_bytes(a.tenant_id, a.raw_cid, a.content_digest, a.content_size_bytes, a.manifest_digest,
                         a.binding_hash);
}

std::string envelope_aad_of(const LocalEnvelopeArtifact& a) { return envelope_aad_bytes(a); }

// The artifacts sealed here, under fixed nonces so that the seed writer and
// the fuzzer agree on them.
const Genuine& genuine() {
    // Made once. In the fuzzer, LLVMFuzzerInitialize forces it before the first input, so every
    // input is checked against the same set.
    static const Genuine g = [] {
        Genuine out;
        std::vector<crypto::GcmNonce> nonces;
        // Sixteen distinct nonces: for i = 3, the first and last bytes are 3 and the ten between
        // are zero.
        for (uint8_t i = 1; i <= 16; ++i) nonces.push_back(crypto::GcmNonce{i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, i});
        // Must stay alive across every encrypt call below, so that each seal takes its nonce from
        // the fixed list.
        crypto::test_seam::ScopedTestNonces fixed(nonces);
        struct Input {
            std::string plaintext;
            std::optional<std::string> purpose;
            std::vector<std::string> labels;
            std::vector<std::string> targets;
        };
        // Three cases: an empty plaintext with no purpose; a purpose, two labels and binding
        // targets; and a 100-byte plaintext with a quote and newline in its purpose and a
        // non-ASCII label.
        const Input inputs[] = {
            {"", std::nullopt, {}, {}},
            {"secret payload", "audit", {"l1", "l2"}, {"tenant_id", "labels"}},
            {std::string(100, 'x'), "\"quoted\"\n", {"\xc3\xa9"}, {"purpose"}},
        };
        for (const auto& in : inputs) {
            LocalProtectionRequest request;
            request.workload.application = "app";
            request.workload.environment = "prod";
            request.resource.kind = "document";
            request.purpose = in.purpose;
            request.labels = in.labels;
            request.attributes = {{"k", "v"}};
            PreparedLocalProtection prepared;
            prepared.content_binding.tenant_id = "tenant";
            // The content digest is of the plaintext itself, and raw_cid is set equal to it.
            prepared.content_binding.content_digest = crypto::sha256_prefixed(in.plaintext);
            prepared.content_binding.content_size_bytes = in.plaintext.size();
            prepared.content_binding.raw_cid = prepared.content_binding.content_digest;
            // The artifact binding must be filled in before encrypting, since both seals are made
            // from the prepared protection.
            prepared.artifact_binding = build_local_artifact_binding(prepared.content_binding, request, in.targets);

            auto tdf = encrypt_tdf_artifact(fuzz_key(), bytes_of(in.plaintext), prepared, request, 1);
            auto envelope = encrypt_envelope_artifact(fuzz_key(), bytes_of(in.plaintext), prepared, request);
            // Aborts with the plaintext as the input, since genuine inputs are expected to seal.
            if (!tdf.ok() || !envelope.ok()) fail("genuine seal failed", in.plaintext, "");
            const std::string tdf_aad = tdf_aad_of(*tdf);
            out.seals.insert({tdf->payload_nonce_b64, tdf->payload_ciphertext_b64, tdf_aad, in.plaintext});
            // The manifest seal's plaintext is the JSON of the policy context; check_tdf compares
            // it against the JSON of the opened manifest, so the two writers must agree byte for
            // byte.
            out.seals.insert(
                {tdf->manifest_nonce_b64, tdf->manifest_ciphertext_b64, tdf_aad, json::to_json(*tdf->policy_context)});
            out.seals.insert(
                {envelope->nonce_b64, envelope->ciphertext_b64, envelope_aad_of(*envelope), in.plaintext});
            // Moves the values out only after their fields have been copied into the seals above.
            out.tdf.push_back(std::move(tdf).value());
            out.envelope.push_back(std::move(envelope).value());
        }
        return out;
    }();
    return g;
}

// Any difference in nonce, sealed text, associated data or plaintext from every seal made here is
// a broken rule.
void check_genuine(std::string_view input, const char* what, Sealed opened) {
    if (genuine().seals.count(opened) == 0) fail(what, input, opened.plaintext);
}

void check_message(std::string_view input, const std::string& message) {
    const size_t at = message.rfind(" at line ");
    if (at == std::string::npos || message.find(" column ", at) == std::string::npos)
        fail("reader message without position", input, message);
}

// The texts an opening may fail with, by their start.
void check_failure(std::string_view input, const SdkError& error, std::initializer_list<std::string_view> allowed) {
    // rfind(start, 0) == 0 is a starts-with test, so prefixes ending in ": " accept any cause
    // after them.
    const std::string text = error.fmt();
    for (const std::string_view start : allowed) {
        if (text.rfind(start, 0) == 0) return;
    }
    fail("unexpected failure", input, text);
}

template <class T>
void check_round_trip(std::string_view input, const T& artifact) {
    // Works from the bytes written, not from the input, since the input may read yet differ in
    // spacing or key order; the second round must reproduce them exactly.
    const std::string written = artifact.serialize();
    if (written != json::to_json(artifact)) fail("serialize differs from the record's writer", input, written);
    auto again = json::read_bytes<T>(written);
    if (!again.ok()) fail("written artifact does not read", input, written + " | " + again.error().message);
    if (again->serialize() != written) fail("written artifact changes on a second round", input, written);
}

void check_tdf(std::string_view input) {
    // An input that does not read ends here after its message check, and no opening is tried.
    auto read = json::read_bytes<LocalTdfArtifact>(input);
    if (!read.ok()) return check_message(input, read.error().message);
    const LocalTdfArtifact& a = *read;
    check_round_trip(input, a);

    const std::string aad = tdf_aad_of(a);
    constexpr std::string_view aad_mismatch =
        "Invalid input: local TDF artifact AAD hash does not match the embedded metadata binding";
    // On success, check_genuine compares the opened manifest, written back to JSON, with the
    // manifest seal's plaintext.
    auto manifest = decrypt_tdf_manifest(fuzz_key(), a);
    if (manifest.ok()) {
        check_genuine(input, "manifest opened from a changed artifact",
                      {a.manifest_nonce_b64, a.manifest_ciphertext_b64, aad, json::to_json(*manifest)});
        (void)ensure_local_tdf_binding_matches_manifest(a, *manifest);
        if (a.policy_context) (void)ensure_local_tdf_policy_context_matches_manifest(*a.policy_context, *manifest);
    } else {
        // Every way a manifest opening may fail, by the start of its text; any other text aborts.
        check_failure(input, manifest.error(),
                      {aad_mismatch, "Serialization error: failed to decode local TDF manifest nonce: ",
                       "Serialization error: failed to decode local TDF manifest ciphertext: ",
                       "Serialization error: local TDF manifest nonce must be 12 bytes",
                       "Server error: local TDF manifest decryption failed: AES-256-GCM operation failed",
                       "Invalid input: local TDF manifest digest does not match the embedded metadata binding",
                       "Serialization error: failed to decode local TDF manifest: "});
    }
    // The payload is opened whether or not the manifest opened, so each path is fuzzed on its own.
    auto payload = decrypt_tdf_payload(fuzz_key(), a);
    if (payload.ok()) {
        check_genuine(input, "payload opened from a changed artifact",
                      {a.payload_nonce_b64, a.payload_ciphertext_b64, aad,
                       std::string(reinterpret_cast<const char*>(payload->data()), payload->size())});
    } else {
        check_failure(input, payload.error(),
                      {aad_mismatch, "Serialization error: failed to decode local TDF payload nonce: ",
                       "Serialization error: failed to decode local TDF payload ciphertext: ",
                       "Serialization error: local TDF payload nonce must be 12 bytes",
                       "Server error: local TDF payload decryption failed: AES-256-GCM operation failed"});
    }
    // The artifact's own policy context is passed in the manifest's place; the result is ignored,
    // as above.
    if (a.policy_context) (void)ensure_local_tdf_binding_matches_manifest(a, *a.policy_context);
}

void check_envelope(std::string_view input) {
    auto read = json::read_bytes<LocalEnvelopeArtifact>(input);
    if (!read.ok()) return check_message(input, read.error().message);
    const LocalEnvelopeArtifact& a = *read;
    check_round_trip(input, a);
    // An envelope has a single sealed text, so one opening covers it.
    auto opened = decrypt_envelope_artifact(fuzz_key(), a);
    if (opened.ok()) {
        check_genuine(input, "envelope opened from a changed artifact",
                      {a.nonce_b64, a.ciphertext_b64, envelope_aad_of(a),
                       std::string(reinterpret_cast<const char*>(opened->data()), opened->size())});
    } else {
        check_failure(input, opened.error(),
                      {"Invalid input: local envelope artifact AAD hash does not match the embedded metadata binding",
                       "Invalid input: local envelope binding hash does not match the embedded metadata binding",
                       "Serialization error: failed to decode local envelope nonce: ",
                       "Serialization error: failed to decode local envelope ciphertext: ",
                       "Serialization error: local envelope nonce must be 12 bytes",
                       "Server error: local envelope decryption failed: AES-256-GCM operation failed"});
    }
}

}  // namespace
}  // namespace fuzz

// Sealing here means a failure in the genuine seals aborts before any input is run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::genuine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no format byte and is skipped.
    if (size == 0) return 0;
    // The format byte is dropped. Even selects the TDF reader and odd the envelope reader, so the
    // seeds' 0x00 and 0x01 prefixes reach the TDF and envelope readers respectively.
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        fuzz::check_tdf(input);
    } else {
        fuzz::check_envelope(input);
    }
    return 0;
}

#ifdef KROVEL_FUZZ_SEEDS
#include "seed_files.hpp"

namespace fuzz {
namespace {

// Adds each JSON key from T::json_fields(), in quotes, as one dictionary word.
template <class T>
void add_keys(std::set<std::string>& words) {
    std::apply([&](const auto&... field) { (words.insert("\"" + std::string(field.key) + "\""), ...); },
               T::json_fields());
}

}  // namespace
}  // namespace fuzz

int main(int argc, char** argv) {
    // Exit code 2 for wrong usage; argv[1] is the corpus directory and argv[2] is the dictionary
    // file.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus dir> <dictionary file>\n", argv[0]);
        return 2;
    }
    const auto& g = fuzz::genuine();
    for (size_t i = 0; i < g.tdf.size(); ++i) {
        // The leading byte picks the reader as LLVMFuzzerTestOneInput does: '\0' for TDF, '\1' for
        // envelope.
        fuzz::write_file(std::string(argv[1]) + "/tdf-" + std::to_string(i), std::string(1, '\0') + g.tdf[i].serialize());
        fuzz::write_file(std::string(argv[1]) + "/envelope-" + std::to_string(i),
                         std::string(1, '\1') + g.envelope[i].serialize());
    }
    std::set<std::string> words;
    fuzz::add_keys<krovel::local::LocalTdfArtifact>(words);
    fuzz::add_keys<krovel::local::LocalTdfManifest>(words);
    fuzz::add_keys<krovel::local::LocalEnvelopeArtifact>(words);
    // Tokens that the field keys do not give.
    for (const char* w : {"\"aes256_gcm\"", "\"tdf\"", "\"envelope\"", "null", "\"=\"", "\"==\"", "\"sha256:\""}) {
        words.insert(w);
    }
    // The set removes duplicates across the three record types before the dictionary is written.
    fuzz::write_file(argv[2], fuzz::dictionary_text(words));
    return 0;
}
#endif
