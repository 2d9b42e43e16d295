// libFuzzer target for the C exports that take a JSON argument, called on
// one client of a running stand-in service (its URL in KROVEL_FUZZ_BASE_URL;
// scripts/fuzz exports starts one).
//
// The first input byte picks the export; the rest is its argument text. The
// rules:
//   - a NULL answer leaves a non-empty message in the thread's last error;
//   - a text answer is one JSON value;
//   - no key given to a local operation (a base64 value of "key_b64",
//     "signing_key_b64" or "verifying_key_b64") shows in its message, not
//     even when the same text stands where a variant name belongs.
// Any broken rule prints the details and aborts; leaks are the sanitizer's.
//
// Built with -DKROVEL_FUZZ_SEEDS instead, the same file is a small program
// that calls every export once with a valid argument (the access, rewrap,
// attribute and verify arguments carrying artifacts made in the same run)
// and writes those arguments as a seed corpus, with a dictionary of their
// keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "krovel_sdk.h"

namespace fuzz {
namespace {

using Export = char* (*)(const krovel_sdk_client*, const char*);

// The service exports first: their arguments carry no keys.
const Export kExports[] = {
    krovel_sdk_policy_resolve,
    krovel_sdk_key_access_plan,
    krovel_sdk_protection_plan,
    krovel_sdk_artifact_register,
    krovel_sdk_evidence,
    krovel_sdk_prepare_local_protection,
    krovel_sdk_generate_cid_binding,
    krovel_sdk_protect_bytes_with_tdf,
    krovel_sdk_protect_bytes_with_envelope,
    krovel_sdk_access_bytes_with_tdf,
    krovel_sdk_access_bytes_with_envelope,
    krovel_sdk_rewrap_bytes_with_tdf,
    krovel_sdk_rewrap_bytes_with_envelope,
    krovel_sdk_set_tdf_attributes,
    krovel_sdk_edit_tdf_attributes,
    krovel_sdk_sign_bytes_with_detached_signature,
    krovel_sdk_verify_bytes_with_detached_signature,
};
krovel_sdk_client* client() {
    static krovel_sdk_client* const made = [] {
        const char* base = std::getenv("KROVEL_FUZZ_BASE_URL");
        if (base == nullptr) {
            std::fprintf(stderr, "exports fuzz: set KROVEL_FUZZ_BASE_URL to the stand-in service's URL\n");
            std::exit(2);
        }
        const std::string options =
            std::string(R"({"base_url":")") + base +
            R"(","bearer_token":"fuzz-token","tenant_id":"tenant-fuzz","timeout_secs":5,)"
            R"("managed_symmetric_key_providers":[{"kind":"in_memory","name":"fuzz-keys",)"
            R"("keys":{"fuzz-key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}}]})";
        krovel_sdk_client* c = krovel_sdk_client_new(options.c_str());
        if (c == nullptr) {
            std::fprintf(stderr, "exports fuzz: no client for %s\n", base);
            std::exit(2);
        }
        return c;
    }();
    return made;
}

}  // namespace
}  // namespace fuzz

#ifndef KROVEL_FUZZ_SEEDS

namespace fuzz {
namespace {

constexpr size_t kCount = sizeof kExports / sizeof kExports[0];
constexpr size_t kFirstLocal = 5;

[[noreturn]] void fail(const char* what, size_t which, std::string_view arg, std::string_view detail) {
    std::fprintf(stderr, "exports fuzz: %s\n  export #%zu, argument (%zu bytes): %.*s\n  detail: %.*s\n", what, which,
                 arg.size(), static_cast<int>(arg.size()), arg.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// A value that can only have come from the argument: long, base64 letters
// only, with a capital and a digit (unlike the hex digests and words a
// message holds).
bool looks_like_key(std::string_view value) {
    if (value.size() < 16) return false;
    bool upper = false, digit = false;
    for (const char ch : value) {
        const bool lower = ch >= 'a' && ch <= 'z';
        const bool cap = ch >= 'A' && ch <= 'Z';
        const bool num = ch >= '0' && ch <= '9';
        if (!lower && !cap && !num && ch != '+' && ch != '/' && ch != '=') return false;
        upper |= cap;
        digit |= num;
    }
    return upper && digit;
}

void check_no_key(size_t which, std::string_view arg, std::string_view message) {
    for (const std::string_view key : {"\"key_b64\":\"", "\"signing_key_b64\":\"", "\"verifying_key_b64\":\""}) {
        for (size_t at = arg.find(key); at != std::string_view::npos; at = arg.find(key, at)) {
            at += key.size();
            const size_t end = arg.find('"', at);
            if (end == std::string_view::npos) break;
            const std::string_view value = arg.substr(at, end - at);
            if (looks_like_key(value) && message.find(value) != std::string_view::npos)
                fail("a key shows in the message", which, arg, message);
        }
    }
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t which = data[0] % fuzz::kCount;
    const std::string arg(reinterpret_cast<const char*>(data + 1), size - 1);
    char* answer = fuzz::kExports[which](fuzz::client(), arg.c_str());
    if (answer == nullptr) {
        char* message = krovel_sdk_last_error_message();
        if (message == nullptr || message[0] == '\0') fuzz::fail("NULL without a message", which, arg, "");
        if (which >= fuzz::kFirstLocal) fuzz::check_no_key(which, arg, message);
        krovel_sdk_string_free(message);
        return 0;
    }
    krovel::json::Reader reader{std::string_view(answer), true};
    if (!reader.skip_value() || reader.peek_ws() >= 0) fuzz::fail("the answer is not one JSON value", which, arg, answer);
    krovel_sdk_string_free(answer);
    return 0;
}

#else

#include "seed_files.hpp"

namespace fuzz {
namespace {

std::string corpus_dir;
int written = 0;
std::set<std::string> words;

// Every "key": of a text, for the dictionary.
void collect_keys(std::string_view text) {
    for (size_t at = text.find("\":"); at != std::string_view::npos; at = text.find("\":", at + 2)) {
        const size_t open = text.rfind('"', at - 1);
        if (open != std::string_view::npos) words.insert(std::string(text.substr(open, at + 1 - open)));
    }
}

// Calls export `which` with `arg`, writes the pair as a seed and returns the
// answer (empty when the call failed, which ends the program: a seed that
// fails explores nothing past the reading).
std::string call(size_t which, const std::string& arg) {
    write_file(corpus_dir + "/seed-" + std::to_string(written++), std::string(1, static_cast<char>(which)) + arg);
    collect_keys(arg);
    char* answer = kExports[which](client(), arg.c_str());
    if (answer == nullptr) {
        char* message = krovel_sdk_last_error_message();
        std::fprintf(stderr, "seed for export #%zu failed: %s\n", which, message != nullptr ? message : "");
        std::exit(1);
    }
    std::string text(answer);
    krovel_sdk_string_free(answer);
    return text;
}

// The first string value of `key` in `text`.
std::string member(const std::string& text, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\":\"";
    const size_t at = text.find(pattern);
    if (at == std::string::npos) {
        std::fprintf(stderr, "no %.*s in %s\n", static_cast<int>(key.size()), key.data(), text.c_str());
        std::exit(1);
    }
    const size_t from = at + pattern.size();
    return text.substr(from, text.find('"', from) - from);
}

}  // namespace
}  // namespace fuzz

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus dir> <dictionary file>\n", argv[0]);
        return 2;
    }
    using fuzz::call;
    fuzz::corpus_dir = argv[1];
    const std::string who = R"("workload":{"application":"fuzz","environment":"test"},)"
                            R"("resource":{"kind":"document","id":"doc-1"})";
    const std::string request = "{" + who + R"(,"labels":["internal"],"attributes":{"team":"storage"}})";
    const std::string inline_key =
        R"("key_source":{"kind":"inline","key_b64":"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="})";
    const std::string managed_key =
        R"("key_source":{"kind":"managed_reference","key_reference":"fuzz-key","provider_name":"fuzz-keys"})";
    const std::string plain_key = R"("key_b64":"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=")";
    const std::string new_key =
        R"("new_key_source":{"kind":"inline","key_b64":"ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA="})";
    const std::string content = R"("SGVsbG8sIGZ1enogd29ybGQhIEhlbGxvLCBmdXp6IHdvcmxkIQ==")";

    call(0, R"({"operation":"protect",)" + request.substr(1));
    call(1, R"({"operation":"wrap","artifact_profile":"tdf","key_reference":"fuzz-key",)" + who + "}");
    call(2, R"({"operation":"protect",)" + request.substr(1));
    call(3, R"({"operation":"protect","artifact_profile":"tdf","artifact_digest":"sha256:00",)"
            R"("key_reference":"fuzz-key",)" + who + "}");
    call(4, R"({"event_type":"protect","outcome":"success",)" + who + "}");
    call(5, R"({"content_b64":)" + content + R"(,"request":)" + request + "}");
    call(6, R"({"content_b64":)" + content + R"(,"request":)" + request + "}");
    std::string tdf;
    for (size_t profile : {7, 8}) {
        for (const std::string* key : {&inline_key, &managed_key, &plain_key}) {
            const std::string artifact =
                fuzz::member(call(profile, "{" + *key + R"(,"plaintext_b64":)" + content + R"(,"request":)" +
                                               request + "}"),
                             "artifact_bytes_b64");
            call(profile + 2, "{" + *key + R"(,"artifact_bytes_b64":")" + artifact + "\"}");
            if (key == &inline_key) {
                call(profile + 4, "{\"current_" + inline_key.substr(1) + "," + new_key + R"(,"artifact_bytes_b64":")" +
                                      artifact + "\"}");
                if (profile == 7) tdf = artifact;
            }
        }
    }
    call(13, "{" + inline_key + R"(,"artifact_bytes_b64":")" + tdf + R"(","attributes":{"classification":"secret"}})");
    call(14, "{" + inline_key + R"(,"artifact_bytes_b64":")" + tdf +
                 R"(","edit":{"set":{"classification":"confidential"},"remove":["team"]}})");
    const std::string signature =
        fuzz::member(call(15, R"({"signing_key_b64":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=","content_b64":)" +
                                  content + R"(,"request":{)" + who + "}}"),
                     "artifact_bytes_b64");
    call(16, R"({"verifying_key_b64":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","content_b64":)" + content +
                 R"(,"artifact_bytes_b64":")" + signature + "\"}");

    for (const char* w : {"\"inline\"", "\"managed_reference\"", "\"tdf\"", "\"envelope\"", "\"wrap\"", "\"unwrap\"",
                          "\"protect\"", "\"access\"", "null", "true", "false", "\"=\"", "\"sha256:\""}) {
        fuzz::words.insert(w);
    }
    fuzz::write_file(argv[2], fuzz::dictionary_text(fuzz::words));
    return 0;
}

#endif
