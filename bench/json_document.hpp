// The response-shaped document the JSON benchmark reads and writes: records
// declared as tables, and a generator of a document of about a given size.
// Shared by the benchmark and its reference readers, which fill the same
// structs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace bench {

namespace json = krovel::json;

// The enumerator order matters: make_doc casts rng() % 3 to Tier, and both kTierStrings and the
// EnumTable below list the names in this same order.
enum class Tier { Bronze, Silver, Gold };

struct Party {
    std::string tenant_id;
    std::string principal_id;
    std::vector<std::string> scopes;
    std::map<std::string, std::string> claims;

    static constexpr std::string_view json_name = "Party";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("tenant_id", &Party::tenant_id),
                               json::required("principal_id", &Party::principal_id),
                               json::defaulted("scopes", &Party::scopes),
                               json::defaulted("claims", &Party::claims));
    }
    // The defaulted equality compares every member, so a document read back can be checked against
    // the generated one with a single ==.
    bool operator==(const Party&) const = default;
};

struct Segment {
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool sealed = false;
    Tier tier = Tier::Bronze;
    std::optional<std::string> digest;

    static constexpr std::string_view json_name = "Segment";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("name", &Segment::name), json::required("offset", &Segment::offset),
                               json::required("length", &Segment::length),
                               json::required("sealed", &Segment::sealed), json::required("tier", &Segment::tier),
                               json::optional("digest", &Segment::digest));
    }
    bool operator==(const Segment&) const = default;
};

struct Entry {
    std::string id;
    std::string description;  // long, with escapes
    Party owner;
    std::vector<Segment> segments;
    std::map<std::string, std::string> attributes;
    // When set, this holds a full 64-bit rng() value, so readers see integers far beyond what a
    // double holds exactly.
    std::optional<uint64_t> expires_at;
    uint64_t label_count = 0;
    std::optional<Tier> requested_tier;

    static constexpr std::string_view json_name = "Entry";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("id", &Entry::id), json::required("description", &Entry::description),
                               json::required("owner", &Entry::owner), json::defaulted("segments", &Entry::segments),
                               json::defaulted("attributes", &Entry::attributes),
                               json::optional("expires_at", &Entry::expires_at),
                               json::required<json::AsUsize>("label_count", &Entry::label_count),
                               json::optional_defaulted("requested_tier", &Entry::requested_tier));
    }
    bool operator==(const Entry&) const = default;
};

struct Doc {
    std::string service;
    std::string status;
    Party caller;
    std::vector<Entry> entries;
    std::vector<std::string> warnings;

    static constexpr std::string_view json_name = "Doc";
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("service", &Doc::service), json::required("status", &Doc::status),
                               json::required("caller", &Doc::caller), json::defaulted("entries", &Doc::entries),
                               json::defaulted("warnings", &Doc::warnings));
    }
    bool operator==(const Doc&) const = default;
};

// Indexed by a Tier's underlying value: Gold is 2, which gives "gold".
inline constexpr std::string_view kTierStrings[] = {"bronze", "silver", "gold"};

// Text of `length` bytes or a little more: letters, digits and punctuation,
// with (when `escapes`) one in 24 characters one that is escaped when
// written (quote, backslash, line feed, tab, a control byte) or non-ASCII.
inline std::string random_text(std::mt19937_64& rng, size_t length, bool escapes) {
    static constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_./:";
    // The last three entries before "/" are non-ASCII bytes, two or three per entry. So the text
    // can overshoot `length` by up to two bytes: at size length-1, appending a three-byte entry
    // ends at length+2.
    static constexpr std::string_view special[] = {"\"", "\\", "\n", "\t", "\x01", "\xc3\xa9", "\xe2\x82\xac", "/"};
    std::string s;
    s.reserve(length);
    while (s.size() < length) {
        const uint64_t v = rng();
        if (escapes && v % 24 == 0) {
            // The bits above the low eight pick the character. This keeps the choice apart from
            // the v % 24 test that decided between plain and special.
            s += special[(v >> 8) % std::size(special)];
        } else {
            s += plain[(v >> 8) % plain.size()];
        }
    }
    return s;
}

inline Party make_party(std::mt19937_64& rng) {
    Party p;
    // Tenant numbers run from 0 to 999, so ids repeat across parties.
    p.tenant_id = "tenant-" + std::to_string(rng() % 1000);
    p.principal_id = random_text(rng, 24, false);
    for (int k = 0; k < 3; ++k) p.scopes.push_back("scope." + random_text(rng, 8, false));
    for (int k = 0; k < 2; ++k) p.claims["claim-" + std::to_string(k)] = random_text(rng, 16, true);
    return p;
}

// A document whose compact JSON form is about `target_bytes` long (never
// shorter). The same seed gives the same entries, so a larger document
// begins with the entries of a smaller one.
inline Doc make_doc(size_t target_bytes) {
    // A fixed seed and a fresh engine on each call make every run produce the same document.
    std::mt19937_64 rng(7);
    Doc doc;
    doc.service = "krovel-bench";
    doc.status = "ok";
    doc.caller = make_party(rng);
    size_t approx = 0;
    while (approx < target_bytes) {
        Entry e;
        // The id is the entry's index, so ids are unique within a document.
        e.id = "entry-" + std::to_string(doc.entries.size());
        // The target length is 400 to 1199 bytes, before escaping widens the JSON form.
        e.description = random_text(rng, 400 + rng() % 800, true);
        e.owner = make_party(rng);
        const size_t segments = 1 + rng() % 6;
        for (size_t k = 0; k < segments; ++k) {
            Segment s;
            s.name = random_text(rng, 12, false);
            // A random shift of 0 to 63 spreads offsets over every magnitude. A shift of 0 keeps
            // all 64 bits, and a shift of 63 leaves 0 or 1.
            s.offset = rng() >> (rng() % 64);
            s.length = rng() % 100000;
            s.sealed = (rng() & 1) != 0;
            s.tier = static_cast<Tier>(rng() % 3);
            if (rng() & 1) s.digest = random_text(rng, 64, false);
            e.segments.push_back(std::move(s));
        }
        // Keys are random, so a repeated key overwrites an earlier one and leaves fewer than four
        // attributes.
        for (int k = 0; k < 4; ++k) e.attributes[random_text(rng, 6, false)] = random_text(rng, 20, true);
        if (rng() & 1) e.expires_at = rng();
        e.label_count = rng() % 20;
        if (rng() & 1) e.requested_tier = static_cast<Tier>(rng() % 3);
        // Each entry adds its compact JSON size plus one for the separating comma. The loop stops
        // only once the sum reaches the target, so the entries alone are at least target_bytes.
        // With a target of 0, no entries are made.
        approx += json::to_json(e).size() + 1;
        doc.entries.push_back(std::move(e));
    }
    // One warning holds a quote and a line feed, so escaping is exercised even in a document with
    // no entries.
    doc.warnings = {"first warning", "a \"quoted\" warning\nwith a line feed"};
    return doc;
}

}  // namespace bench

// This gives krovel::json the names of Tier in enumerator order. It is a specialization of that
// library's template, so it is written outside namespace bench.
template <>
struct krovel::json::EnumTable<bench::Tier> {
    static constexpr std::string_view strings[] = {"bronze", "silver", "gold"};
};
