#include "ffi/large_result.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "json/internal/scan.hpp"
#include "local/primitives/base64.hpp"

namespace krovel::ffi {

namespace {

thread_local std::vector<LargeText>* t_parts = nullptr;

// A string is written a block at a time: a block without a byte to escape
// (every block of a base64 text) is copied as it is; one with such a byte
// goes through the JSON writer's own escaping.
constexpr size_t kBlock = 4096;

std::string_view block_at(std::string_view text, size_t from) { return text.substr(from, kBlock); }

bool plain(std::string_view block) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    return json::detail::next_special(p, 0, block.size()) == block.size();
}

// The escaped form of a block, quotes left off.
std::string escaped(std::string_view block) {
    std::string out;
    json::write_string(out, block);
    return out.substr(1, out.size() - 2);
}

size_t string_size(std::string_view text) {
    size_t n = 2;
    for (size_t from = 0; from < text.size(); from += kBlock) {
        const std::string_view block = block_at(text, from);
        n += plain(block) ? block.size() : escaped(block).size();
    }
    return n;
}

// `plain`: the text is known to hold no byte to escape.
char* write_string_to(std::string_view text, bool plain_text, char* out) {
    *out++ = '"';
    if (plain_text) {
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        out += text.size();
        *out++ = '"';
        return out;
    }
    for (size_t from = 0; from < text.size(); from += kBlock) {
        const std::string_view block = block_at(text, from);
        if (plain(block)) {
            std::memcpy(out, block.data(), block.size());
            out += block.size();
        } else {
            const std::string e = escaped(block);
            std::memcpy(out, e.data(), e.size());
            out += e.size();
        }
    }
    *out++ = '"';
    return out;
}

}  // namespace

size_t LargeText::json_size() const {
    switch (form_) {
        case Form::Json:
            return bytes_.size();
        case Form::String:
            return string_size(bytes_);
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
    std::vector<size_t> sizes;
    sizes.reserve(parts.size());
    size_t total = small_text.size() - parts.size();
    for (const LargeText& part : parts) {
        sizes.push_back(part.json_size());
        total += sizes.back();
    }
    CText text(static_cast<char*>(std::malloc(total + 1)));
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
    out += small_text.size() - from;
    *out = '\0';
    return text;
}

}  // namespace krovel::ffi
