// Writes the API document to the file named by the first argument (for the linter test).
#include <cstdio>
#include <fstream>

#include "agent_runner/http_server/api_doc.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << agent_runner::http_server::ApiDoc::openapi().dump(2) << '\n';
    return out.good() ? 0 : 1;
}
