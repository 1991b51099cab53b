/*
 * Registers two inline commands on the dispatcher that answer the product name and the application
 * version as JSON strings, ignoring their arguments.
 */
#include "zudad-ozizu-zavavu/plugins/app_plugin.hpp"

#include "zudad-ozizu-zavavu/context/identity.hpp"

namespace zudad {

void register_app_plugin(Dispatcher& d) {
    d.add_inline("plugin:app|name", [](const Args&) -> Dispatcher::Answer {
        return Json(std::string(kProductName));
    });
    d.add_inline("plugin:app|version", [](const Args&) -> Dispatcher::Answer {
        return Json(std::string(app_version()));
    });
}

}  // namespace zudad
