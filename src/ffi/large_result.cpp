#include "ffi/large_result.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/base64.hpp"
#include "json/writer.hpp"

namespace krovel::ffi {

namespace {

thread_local std::vector<LargeText>* t_parts = nullptr;

// A text's JSON string, written in place. `plain`: the text is known to
// hold no byte to escape, so it is copied between quotes without a scan.
char* write_string_to(std::string_view text, bool plain, char* out) {
    if (!plain) return json::write_string_to(out, text);
    *out++ = '"';
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out += text.size();
    *out++ = '"';
    return out;
}

}  // namespace

size_t LargeText::json_size() const {
    switch (form_) {
        case Form::Json:
            return bytes_.size();
        case Form::String:
            return json::string_size(bytes_);
        case Form::Base64String:
            return bytes_.size() + 2;
        case Form::Base64:
            break;
    }
    return base64::encoded_length(bytes_.size()) + 2;
}

char* LargeText::write_json(char* out, size_t json_size) const {
    switch (form_) {
        case Form::Json:
            if (!bytes_.empty()) std::memcpy(out, bytes_.data(), bytes_.size());
            return out + bytes_.size();
        case Form::String:
        case Form::Base64String:
            // Only escapes make the JSON form longer than the text and its quotes.
            return write_string_to(bytes_, json_size == bytes_.size() + 2, out);
        case Form::Base64:
            break;
    }
    const size_t n = base64::encoded_length(bytes_.size());
    out[0] = '"';
    base64::encode_to(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(), out + 1);
    out[n + 1] = '"';
    return out + n + 2;
}

void LargeText::append_json(std::string& out) const {
    const size_t at = out.size();
    const size_t n = json_size();
    out.resize(at + n);
    write_json(out.data() + at, n);
}

namespace detail {

LargePartsSession::LargePartsSession(std::vector<LargeText>& parts) noexcept : previous_(t_parts) {
    t_parts = &parts;
}

LargePartsSession::~LargePartsSession() { t_parts = previous_; }

void write_large_text(std::string& out, const LargeText& text) {
    if (t_parts == nullptr) {
        text.append_json(out);
        return;
    }
    t_parts->push_back(text);
    out += '\0';
}

}  // namespace detail

Result<CText> write_large_result_text(std::vector<LargeText>& parts, std::string small_text) {
    // Each part fills the placeholder it left, in order. A codec that wrote
    // a large text more often than it kept it would leave the two out of
    // step; that is refused here rather than followed past the text's end.
    const auto placeholders = static_cast<size_t>(std::count(small_text.begin(), small_text.end(), '\0'));
    if (placeholders != parts.size()) {
        return SdkError::serialization("failed to serialize response: " + std::to_string(parts.size()) +
                                       " large fields for " + std::to_string(placeholders) + " placeholders");
    }
    std::vector<size_t> sizes;
    sizes.reserve(parts.size());
    size_t total = small_text.size() - parts.size();
    for (const LargeText& part : parts) {
        sizes.push_back(part.json_size());
        total += sizes.back();
    }
    CText text(allocate_text(total));
    if (!text) throw std::bad_alloc();

    char* out = text.get();
    size_t from = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        LargeText& part = parts[k];
        // The placeholders are the only NUL bytes of the small text, in the
        // parts' order.
        const size_t at = small_text.find('\0', from);
        std::memcpy(out, small_text.data() + from, at - from);
        out += at - from;
        out = part.write_json(out, sizes[k]);
        part.release();
        from = at + 1;
    }
    std::memcpy(out, small_text.data() + from, small_text.size() - from);
    return text;  // allocate_text wrote the terminator
}

}  // namespace krovel::ffi
