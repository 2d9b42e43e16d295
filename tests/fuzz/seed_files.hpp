// What the fuzz targets' seed writers share: writing a seed file, and the
// libFuzzer dictionary text of a set of words. A file that cannot be written
// ends the program with the reason.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace fuzz {

inline void write_file(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// One dictionary line per word: the word in double quotes, with its quotes
// and backslashes escaped.
inline std::string dictionary_text(const std::set<std::string>& words) {
    std::string dict;
    for (const std::string& w : words) {
        dict += '"';
        for (const char ch : w) {
            if (ch == '"' || ch == '\\') dict += '\\';
            dict += ch;
        }
        dict += "\"\n";
    }
    return dict;
}

}  // namespace fuzz
