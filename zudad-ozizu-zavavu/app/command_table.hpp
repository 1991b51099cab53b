#pragma once
// The application's 63 IPC commands and the store and app plugin commands.
#include "zudad-ozizu-zavavu/app/app_core.hpp"
#include "zudad-ozizu-zavavu/ipc/dispatcher.hpp"

namespace zudad {

// Registers the 63 application commands in their matching order.
void register_commands(Dispatcher& d, AppCore& app);

}  // namespace zudad
