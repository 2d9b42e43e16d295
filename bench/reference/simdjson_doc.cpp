// simdjson On-Demand filling the benchmark's structs (see simdjson_doc.hpp).
// Keys are matched on their raw bytes (the fast comparison simdjson offers;
// the document has no escaped keys), map keys and text values unescaped.
#include "reference/simdjson_doc.hpp"

#include <simdjson.h>

#include <cstdint>
#include <optional>

namespace bench {

namespace od = simdjson::ondemand;

// Holds everything a read needs: the parser, reused by every call to `read`, a padded copy of the
// input made once in the constructor, and the list policy. Defining it here keeps simdjson types
// out of the header.
struct SimdjsonReader::State {
    od::parser parser;
    simdjson::padded_string input;
    Lists lists;
};

// All three features must be present. The builtin queries the running processor, not the compile
// target, so a false result lets callers skip the reference rather than fault on AVX2 code.
bool simdjson_reference_available() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("pclmul");
}

// `padded_string` copies the input into a buffer with the trailing padding simdjson's kernels read
// past the end, so `read` can iterate the same bytes repeatedly without copying again.
SimdjsonReader::SimdjsonReader(std::string_view input, Lists lists)
    : state_(new State{od::parser{}, simdjson::padded_string(input), lists}) {}

SimdjsonReader::~SimdjsonReader() = default;

namespace {

using simdjson::error_code;

// Any simdjson result other than SUCCESS makes the enclosing reader return false. Callers only
// learn that parsing failed, not the error code.
#define REF_TRY(expr)                                    \
    do {                                                 \
        if ((expr) != simdjson::SUCCESS) return false;   \
    } while (0)

// `get_string` unescapes into the parser's own buffer, and the view stays valid only while the
// parser is not reused, so the bytes are copied into `out`.
bool read_text(od::value v, std::string& out) {
    std::string_view s;
    REF_TRY(v.get_string().get(s));
    out.assign(s.data(), s.size());
    return true;
}

// Matches the text against `kTierStrings` in order, and the matching index becomes the enum value,
// so `Tier` must follow the table's order. For example, a match at k = 2 yields
// `static_cast<Tier>(2)`. Text missing from the table returns false and leaves `out` as it was.
bool read_tier(od::value v, Tier& out) {
    std::string_view s;
    REF_TRY(v.get_string().get(s));
    for (size_t k = 0; k < std::size(kTierStrings); ++k) {
        if (s == kTierStrings[k]) {
            out = static_cast<Tier>(k);
            return true;
        }
    }
    return false;
}

// An array, each element read into a new last item by `read_one`. Readers
// are passed as lambdas, not function pointers, so that the compiler inlines
// them as it would hand-written loops: the reference must stay at full speed.
// With `Reserve`, the list is allocated at its size first, its elements
// counted ahead (simdjson's count_elements, which walks the array's
// structure and rewinds), as our reader does; without, it grows as it fills.
template <bool Reserve, class T, class ReadOne>
bool read_list(od::value v, std::vector<T>& out, ReadOne read_one) {
    // `clear` keeps the vector's capacity, so repeated reads into the same `Doc` reuse its
    // storage. Reserving happens only when the counted size exceeds that capacity. Each element is
    // default-constructed with `emplace_back` and then filled in place.
    od::array a;
    REF_TRY(v.get_array().get(a));
    out.clear();
    if constexpr (Reserve) {
        size_t count = 0;
        REF_TRY(a.count_elements().get(count));
        if (count > out.capacity()) out.reserve(count);
    }
    for (auto element : a) {
        od::value e;
        REF_TRY(element.get(e));
        out.emplace_back();
        if (!read_one(e, out.back())) return false;
    }
    return true;
}

// Null, or a value read by `read_one`.
template <class T, class ReadOne>
bool read_nullable(od::value v, std::optional<T>& out, ReadOne read_one) {
    // The null test comes first because `read_one` would reject a null. A non-null value is read
    // into a freshly emplaced `T`, which replaces any previous contents.
    bool null = false;
    REF_TRY(v.is_null().get(null));
    if (null) {
        out.reset();
        return true;
    }
    return read_one(v, out.emplace());
}

// Fails on a negative, fractional or non-numeric value, as well as one above 2^64 - 1.
bool read_uint(od::value v, uint64_t& out) { return v.get_uint64().get(out) == simdjson::SUCCESS; }

template <bool Reserve>
bool read_texts(od::value v, std::vector<std::string>& out) {
    return read_list<Reserve>(v, out, [](od::value e, std::string& t) { return read_text(e, t); });
}

// `unescaped_key` returns a view into parser storage that the next unescape overwrites, so the key
// is copied into `k` before the value's string is read. With duplicate keys, `insert_or_assign`
// makes the last one win. A value that is not a string fails the whole map.
bool read_map(od::value v, std::map<std::string, std::string>& out) {
    od::object o;
    REF_TRY(v.get_object().get(o));
    out.clear();
    for (auto field : o) {
        std::string_view key;
        REF_TRY(field.unescaped_key().get(key));
        std::string k(key);
        std::string_view value;
        REF_TRY(field.value().get_string().get(value));
        out.insert_or_assign(std::move(k), std::string(value));
    }
    return true;
}

// `seen` records required keys as bits: 1 for tenant_id and 2 for principal_id. Only both together
// give 3. Keys are compared on raw, unescaped bytes. The values of unknown keys are never
// consumed, and On-Demand skips them when iteration moves to the next field.
template <bool Reserve>
bool read_party(od::value v, Party& p) {
    od::object o;
    REF_TRY(v.get_object().get(o));
    unsigned seen = 0;
    for (auto field : o) {
        od::field f;
        REF_TRY(std::move(field).get(f));
        const od::raw_json_string key = f.key();
        od::value value = f.value();
        if (key == "tenant_id") {
            seen |= 1;
            if (!read_text(value, p.tenant_id)) return false;
        } else if (key == "principal_id") {
            seen |= 2;
            if (!read_text(value, p.principal_id)) return false;
        } else if (key == "scopes") {
            if (!read_texts<Reserve>(value, p.scopes)) return false;
        } else if (key == "claims") {
            if (!read_map(value, p.claims)) return false;
        }
    }
    return seen == 3;
}

// Five required keys set bits 1, 2, 4, 8 and 16, so all present gives 31. A missing `sealed`, for
// instance, gives 23 and the read fails. `digest` is optional and may be null.
bool read_segment(od::value v, Segment& s) {
    od::object o;
    REF_TRY(v.get_object().get(o));
    unsigned seen = 0;
    for (auto field : o) {
        od::field f;
        REF_TRY(std::move(field).get(f));
        const od::raw_json_string key = f.key();
        od::value value = f.value();
        if (key == "name") {
            seen |= 1;
            if (!read_text(value, s.name)) return false;
        } else if (key == "offset") {
            seen |= 2;
            REF_TRY(value.get_uint64().get(s.offset));
        } else if (key == "length") {
            seen |= 4;
            REF_TRY(value.get_uint64().get(s.length));
        } else if (key == "sealed") {
            seen |= 8;
            REF_TRY(value.get_bool().get(s.sealed));
        } else if (key == "tier") {
            seen |= 16;
            if (!read_tier(value, s.tier)) return false;
        } else if (key == "digest") {
            if (!read_nullable(value, s.digest, [](od::value x, std::string& t) { return read_text(x, t); }))
                return false;
        }
    }
    return seen == 31;
}

// The required keys are id, description, owner and label_count, giving 1 + 2 + 4 + 8 = 15.
// Segments, attributes, expires_at and requested_tier may be absent. `Reserve` reaches the owner's
// scopes and the segments list, but maps never reserve.
template <bool Reserve>
bool read_entry(od::value v, Entry& e) {
    od::object o;
    REF_TRY(v.get_object().get(o));
    unsigned seen = 0;
    for (auto field : o) {
        od::field f;
        REF_TRY(std::move(field).get(f));
        const od::raw_json_string key = f.key();
        od::value value = f.value();
        if (key == "id") {
            seen |= 1;
            if (!read_text(value, e.id)) return false;
        } else if (key == "description") {
            seen |= 2;
            if (!read_text(value, e.description)) return false;
        } else if (key == "owner") {
            seen |= 4;
            if (!read_party<Reserve>(value, e.owner)) return false;
        } else if (key == "segments") {
            if (!read_list<Reserve>(value, e.segments, [](od::value x, Segment& t) { return read_segment(x, t); }))
                return false;
        } else if (key == "attributes") {
            if (!read_map(value, e.attributes)) return false;
        } else if (key == "expires_at") {
            if (!read_nullable(value, e.expires_at, [](od::value x, uint64_t& t) { return read_uint(x, t); }))
                return false;
        } else if (key == "label_count") {
            seen |= 8;
            REF_TRY(value.get_uint64().get(e.label_count));
        } else if (key == "requested_tier") {
            if (!read_nullable(value, e.requested_tier, [](od::value x, Tier& t) { return read_tier(x, t); }))
                return false;
        }
    }
    return seen == 15;
}

// `iterate` restarts the reused parser over the same padded input, so every call parses from the
// beginning. Service, status and caller set bits 1, 2 and 4, and all three must appear.
template <bool Reserve>
bool read_doc(od::parser& parser, simdjson::padded_string& input, Doc& out) {
    od::document doc;
    REF_TRY(parser.iterate(input).get(doc));
    od::object o;
    REF_TRY(doc.get_object().get(o));
    unsigned seen = 0;
    for (auto field : o) {
        od::field f;
        REF_TRY(std::move(field).get(f));
        const od::raw_json_string key = f.key();
        od::value value = f.value();
        if (key == "service") {
            seen |= 1;
            if (!read_text(value, out.service)) return false;
        } else if (key == "status") {
            seen |= 2;
            if (!read_text(value, out.status)) return false;
        } else if (key == "caller") {
            seen |= 4;
            if (!read_party<Reserve>(value, out.caller)) return false;
        } else if (key == "entries") {
            if (!read_list<Reserve>(value, out.entries,
                                    [](od::value x, Entry& t) { return read_entry<Reserve>(x, t); }))
                return false;
        } else if (key == "warnings") {
            if (!read_texts<Reserve>(value, out.warnings)) return false;
        }
    }
    // This simdjson release offers no test of what follows the value, so the
    // reference is spared the trailing-characters test ours makes.
    return seen == 7;
}

}  // namespace

// The runtime list policy selects one of two instantiations, so the per-element loops carry no
// branch on it.
bool SimdjsonReader::read(Doc& out) {
    return state_->lists == Lists::Reserved ? read_doc<true>(state_->parser, state_->input, out)
                                            : read_doc<false>(state_->parser, state_->input, out);
}

}  // namespace bench
