#pragma once
// The application's 63 IPC commands and the store and app plugin commands.
#include "zudad-ozizu-zavavu/app/app_core.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"

namespace zudad {

// Registers the 63 application commands in their matching order. A command whose body has not
// been built answers the rejection "command not built yet: {name}".
void register_commands(Dispatcher& d, AppCore& app);

// "command not built yet: {}".
std::string not_built_text(std::string_view command);

}  // namespace zudad
