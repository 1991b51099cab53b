// Process entry of the desktop application. Until the runner and the window exist it only
// reports its version.
#include <cstdio>

int main() {
    std::printf("zudad-ozizu-zavavu %s\n", MIREL_VERSION);
    return 0;
}
