// Process entry of the desktop application.
#include "zudad-ozizu-zavavu/app/run.hpp"

int main() {
    return zudad::bin_main(zudad::headless_gui_factory());
}
