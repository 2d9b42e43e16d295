/*
 * Scans the header line by line for declarations that start a line with the export macro or the
 * handle typedef, gathers each one's text across lines up to its semicolon, and turns it into one
 * normalized line with its function name. The first problem found ends the scan and is reported in
 * `error`.
 */
#include "reference/prototypes.hpp"

#include <cctype>
#include <fstream>
#include <string_view>

namespace krovel::reference {

namespace {

constexpr std::string_view kExportMacro = "KROVEL_SDK_API ";
constexpr std::string_view kHandleTypedef = "typedef struct krovel_sdk_client";

// `text` with every run of white space made one space, and no space at
// either end or before "(" and ")".
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A space is kept only between two words, never at the start or after "(", so "f(\n
            // int a" becomes "f(int a".
            if (!out.empty() && out.back() != ' ' && out.back() != '(') out += ' ';
        } else {
            // A space already written before ")" is taken back, so "int a )" ends as "int a)".
            if (c == ')' && !out.empty() && out.back() == ' ') out.pop_back();
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The function's name: the word just before the first "(".
std::string function_name(std::string_view declaration) {
    const size_t paren = declaration.find('(');
    if (paren == std::string_view::npos) return {};
    size_t start = paren;
    // Walks back over identifier characters only, so "char* krovel_sdk_whoami(" yields
    // "krovel_sdk_whoami".
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(declaration[start - 1])) ||
                         declaration[start - 1] == '_'))
        --start;
    return std::string(declaration.substr(start, paren - start));
}

}  // namespace

HeaderDeclarations read_header_declarations(const std::string& path) {
    HeaderDeclarations out;
    std::ifstream in(path);
    if (!in) {
        out.error = "cannot read " + path;
        return out;
    }
    std::string line;
    std::string pending;  // a declaration begun on an earlier line
    bool in_declaration = false;
    bool is_typedef = false;
    while (std::getline(in, line)) {
        std::string_view rest = line;
        if (!in_declaration) {
            // The macro must begin the line exactly; indented or commented lines are skipped.
            if (rest.starts_with(kExportMacro)) {
                rest.remove_prefix(kExportMacro.size());
                is_typedef = false;
            } else if (rest.starts_with(kHandleTypedef)) {
                is_typedef = true;
            } else {
                continue;
            }
            in_declaration = true;
            pending.clear();
        }
        const size_t end = rest.find(';');
        // Anything after the semicolon on the same line is dropped; the added space keeps words
        // from separate lines apart until `one_line` collapses it.
        pending.append(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
        pending += ' ';
        if (end == std::string_view::npos) continue;
        in_declaration = false;
        Declaration d{is_typedef ? std::string() : function_name(pending), one_line(pending)};
        // An export outside the prefix stops the read; the declarations gathered so far stay in
        // `out`.
        if (!is_typedef && !d.name.starts_with("krovel_sdk_")) {
            out.error = path + ": a declaration without a krovel_sdk_ name: " + d.text;
            return out;
        }
        out.declarations.push_back(std::move(d));
    }
    if (in_declaration) out.error = path + ": a declaration is not closed by ';'";
    else if (out.declarations.empty()) out.error = path + ": no KROVEL_SDK_API declaration found";
    return out;
}

}  // namespace krovel::reference
