// The auth code through a real Secret Service: gnome-keyring, unlocked with a test password in
// this test's own session bus and data directory.
#include "zudad-ozizu-zavavu/plugins/secret_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "zudad-ozizu-zavavu/gui/tests/gui_test_support.hpp"

extern char** environ;

namespace zudad {
namespace {

// Asks the bus itself whether the service has registered its name. Each failure reads as "not
// yet", so wait_until can simply poll it.
bool secrets_name_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!r)
        return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

TEST(SecretKeyring, AuthCodeRoundTripsThroughTheSecretService) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char templ[] = "/tmp/mirel-keyring-test-XXXXXX";
    std::filesystem::path home = ::mkdtemp(templ);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);

    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The daemon reads the password from its standard input. Its copy of the write end is closed,
    // or it would hold its own pipe open and never see end of file.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--replace", "--unlock",
                          "--components=secrets", nullptr};
    pid_t daemon = 0;
    // The child gets environ as it is now, so the directories above have to be set before this
    // call.
    ASSERT_EQ(::posix_spawnp(&daemon, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // Exactly the 13 characters, with no newline or terminator; closing the pipe afterwards marks
    // the end of the password.
    ASSERT_EQ(::write(in[1], "test-password", 13), 13);
    ::close(in[1]);
    // The spawn returns before the daemon has taken its bus name, and the store needs that
    // service.
    ASSERT_TRUE(gui::testing::wait_until(secrets_name_owned));

    {
        SecretStore store("com.mirel.zudad-ozizu-zavavu");
        ASSERT_FALSE(store.in_memory());
        auto none = store.get("auth_code");
        ASSERT_TRUE(none) << none.error().message;
        // The outer result tells whether the lookup worked, the inner value whether an entry
        // exists: a missing entry is not an error.
        EXPECT_FALSE(*none);
        ASSERT_TRUE(store.set("auth_code", "654321"));
        ASSERT_TRUE(store.set("auth_code", "777777"));  // replaces the entry
        // Asked again after the writes, so a store that went over to memory on the way fails here.
        ASSERT_FALSE(store.in_memory());
        // A second store (a later start) reads what the first wrote.
        SecretStore later("com.mirel.zudad-ozizu-zavavu");
        auto got = later.get("auth_code");
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, "777777");
        // The same key under another service name must find nothing.
        EXPECT_FALSE(*SecretStore("other.service").get("auth_code"));
        ASSERT_TRUE(later.remove("auth_code"));
        // Removed through one store, gone for the other: neither may answer from a value it
        // remembers.
        EXPECT_FALSE(*store.get("auth_code"));
        EXPECT_FALSE(later.in_memory());
    }
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    // Only after waitpid, when the daemon can no longer write into the directory.
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace zudad
