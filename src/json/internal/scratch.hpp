// A growable byte buffer for text the reader decodes before it knows the
// text's length. Engine-internal: only src/json includes it.
//
// It may have held a secret's text (a token, a key's base64), so its bytes
// are wiped before its memory is given back, when it grows and when it goes.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

namespace krovel::json::detail {

class Scratch {
public:
    Scratch() = default;
    ~Scratch() { release(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    char* data() noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Room for at least `needed` bytes, the first `keep` of them kept.
    void grow(std::size_t needed, std::size_t keep) {
        std::size_t size = capacity_ * 2 > needed ? capacity_ * 2 : needed;
        if (size < kFirstSize) size = kFirstSize;
        char* fresh = static_cast<char*>(::operator new(size));
        if (keep > 0) std::memcpy(fresh, data_, keep);
        release();
        data_ = fresh;
        capacity_ = size;
    }

private:
    static constexpr std::size_t kFirstSize = 256;

    void release() noexcept {
        if (data_ == nullptr) return;
        explicit_bzero(data_, capacity_);
        ::operator delete(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace krovel::json::detail
