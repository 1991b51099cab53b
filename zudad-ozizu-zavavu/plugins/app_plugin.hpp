#pragma once
// The page's `plugin:app|name` and `plugin:app|version`.
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"

namespace zudad {

void register_app_plugin(Dispatcher& d);

}  // namespace zudad
