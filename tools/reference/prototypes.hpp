// The C declarations of include/krovel_sdk.h, as the reference shows them:
// read from the header itself when the reference is generated, so that the
// prototypes it prints are the header's own and the reference's drift test
// fails when the two part.
#pragma once

#include <string>
#include <vector>

namespace krovel::reference {

// One declaration of the header, on one line: white space runs become one
// space and the export macro is left out.
struct Declaration {
    std::string name;  // the export's name; empty for the handle's typedef
    std::string text;  // e.g. "char* krovel_sdk_whoami(const krovel_sdk_client* client);"
};

struct HeaderDeclarations {
    std::vector<Declaration> declarations;  // in the header's order
    std::string error;                      // why the header could not be read; empty when it was
};

// The typedef of the client handle and every `krovel_sdk_*` function the
// header at `path` declares: each declaration begins a line with
// "KROVEL_SDK_API " (or "typedef struct krovel_sdk_client") and ends at its
// semicolon.
HeaderDeclarations read_header_declarations(const std::string& path);

}  // namespace krovel::reference
