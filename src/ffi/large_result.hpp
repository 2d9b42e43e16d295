// Results too large to be written twice: frame step 6 for results that carry
// a payload (an artifact, its base64, a plaintext's base64).
//
// A `LargeText` is one large field of a result record: bytes it shares the
// ownership of, shown as JSON text written as it is (an artifact's own
// bytes), as a JSON string, or as base64 inside a JSON string.
// `RecordWithLargeField<R, I>` is a record whose string field number `I`
// (left empty in the record) is held as such a text.
//
// `write_large_result` writes the result record once, straight into the
// returned text: the record's small fields are written first with a one-byte
// placeholder for each large text (a NUL byte, which compact JSON never
// holds), the exact length of the whole text is known from that, and the
// text is allocated once and filled in order, each large text copied or
// encoded in place and released right after it is written, so that its
// bytes and their copy in the result coexist for no longer than the copy
// takes. The bytes are those `json::write` gives for the same record;
// outside `write_large_result` the large texts are simply written inline.
//
// Ownership: the record is taken over and released while it is written;
// bytes shared with nothing else are freed (and, for a wiping buffer, wiped)
// as soon as their last form is in the result. Writing fails only on memory
// exhaustion, which the frame turns into a null result, or when the large
// texts collected do not match the placeholders written one for one (a
// codec that writes part of a record twice, such as the one for
// `RecordWithLargeField` given a record that holds a large text before its
// large field): a `Serialization` error, never a write past the text.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "ffi/frame.hpp"
#include "json/json.hpp"

namespace krovel::ffi {

class LargeText {
public:
    // Json: JSON text, written as it is. String: a text, written as a JSON
    // string (escaped). Base64String: a text known to be base64 (only the
    // base64 alphabet and "="), written between quotes as it is; nothing in
    // it needs escaping, so it is not scanned. Base64: bytes, written as
    // their base64 text in quotes.
    enum class Form { Json, String, Base64String, Base64 };

    LargeText() = default;

    // Shares `bytes` (a contiguous byte container: std::string, SecureBuffer),
    // taken over.
    template <class Bytes>
    static LargeText take(Form form, Bytes bytes) {
        auto owner = std::make_shared<const Bytes>(std::move(bytes));
        const std::string_view view(reinterpret_cast<const char*>(owner->data()), owner->size());
        return LargeText(form, std::move(owner), view);
    }

    // The same bytes, shown in another form.
    LargeText as(Form form) const { return LargeText(form, owner_, bytes_); }

    Form form() const noexcept { return form_; }
    std::string_view bytes() const noexcept { return bytes_; }

    // The length of its JSON form, quotes included.
    size_t json_size() const;
    // Writes its JSON form, exactly `json_size` bytes (what json_size()
    // gave); returns their end.
    char* write_json(char* out, size_t json_size) const;
    // Appends its JSON form.
    void append_json(std::string& out) const;

    // Lets go of the bytes (freed with their last holder).
    void release() noexcept {
        owner_.reset();
        bytes_ = {};
    }

private:
    LargeText(Form form, std::shared_ptr<const void> owner, std::string_view bytes)
        : form_(form), owner_(std::move(owner)), bytes_(bytes) {}

    Form form_ = Form::String;
    std::shared_ptr<const void> owner_;
    std::string_view bytes_;
};

template <class Record, size_t I>
struct RecordWithLargeField {
    Record record;  // field I empty
    LargeText field;
};

// Moves the string field `I` of `record` out into a large text of `form`.
template <size_t I, class Record>
RecordWithLargeField<Record, I> with_large_field(Record record, LargeText::Form form) {
    constexpr auto fields = Record::json_fields();
    constexpr auto field = std::get<I>(fields);
    static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(field)>::value_type, std::string>,
                  "the large field is a string");
    LargeText text = LargeText::take(form, std::move(record.*field.member));
    record.*field.member = std::string();
    return RecordWithLargeField<Record, I>{std::move(record), std::move(text)};
}

namespace detail {

// While one lives on a thread, large texts written on that thread are
// collected into `parts`, in writing order, each leaving its placeholder.
class LargePartsSession {
public:
    explicit LargePartsSession(std::vector<LargeText>& parts) noexcept;
    ~LargePartsSession();
    LargePartsSession(const LargePartsSession&) = delete;
    LargePartsSession& operator=(const LargePartsSession&) = delete;

private:
    std::vector<LargeText>* previous_;
};

// A placeholder within a session, the JSON form outside one.
void write_large_text(std::string& out, const LargeText& text);

}  // namespace detail

// Frame step 6 for a result that holds large texts.
Result<CText> write_large_result_text(std::vector<LargeText>& parts, std::string small_text);

template <class Record>
Result<CText> write_large_result(Record record) {
    std::vector<LargeText> parts;
    std::string small_text;
    small_text.reserve(16384);
    {
        const detail::LargePartsSession session(parts);
        json::write(small_text, record);
    }
    // The record goes now: each part's bytes are held by the parts alone
    // from here on, and freed as they are written.
    { const Record released = std::move(record); }
    return write_large_result_text(parts, std::move(small_text));
}

}  // namespace krovel::ffi

namespace krovel::json {

template <>
struct Codec<ffi::LargeText> {
    static void write(std::string& out, const ffi::LargeText& value) { ffi::detail::write_large_text(out, value); }
};

template <class Record, size_t I>
struct Codec<ffi::RecordWithLargeField<Record, I>> {
    // The record's object form with the large text in place of field I:
    // the object form of fields 0..I ends with that field's empty string
    // and the closing brace, and the whole object form goes on from there.
    static void write(std::string& out, const ffi::RecordWithLargeField<Record, I>& value) {
        std::string lead;
        json::write_leading<I + 1>(lead, value.record);
        std::string whole;
        json::write(whole, value.record);
        assert(lead.size() >= 3 && lead.compare(lead.size() - 3, 3, "\"\"}") == 0);
        out.append(lead, 0, lead.size() - 3);  // up to the colon after field I's key
        Codec<ffi::LargeText>::write(out, value.field);
        out.append(whole, lead.size() - 1);  // past field I's empty string
    }
};

}  // namespace krovel::json
