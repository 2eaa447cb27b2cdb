/*
 * Tests the platform secret store against a real Secret Service, and its error texts when that
 * service is absent, unusable or silent. The first three tests need the private session and check
 * exact round trips, batched reads and writes, and that items look as other tools expect. The last
 * test starts the test binary again as a child in prepared environments: the child sees
 * TIDEDESK_SECRET_PROBE, runs print_probe instead of the parent's checks, and writes "probe" lines
 * that the parent reads back from a file and compares.
 */
#include "core/platform/secret_store.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/settings/settings.h"
#include "testing/process.h"
#include "testing/secret_service_lock.h"
#include "testing/testing_support.h"

namespace tidedesk::platform {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::run_process;

// These tests talk to a real Secret Service and so run only inside the private D-Bus session
// of scripts/with-secret-service, never against a user's own keyring. Each process uses a
// service name of its own, so parallel tests never meet.
bool in_private_session() { return testing::in_test_secret_service(); }

// The name depends only on the process id, so every test in one process shares it, e.g. pid 4711
// gives "tidedesk-test-4711"; the second test appends "-many" to keep its entries apart from the
// first test's.
std::string test_service() { return "tidedesk-test-" + std::to_string(::getpid()); }

// The running binary's own path, so the last test can start itself as the probe child.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(SecretStoreTest, StoresReplacesAndReadsSecrets) {
  if (!in_private_session())
    GTEST_SKIP() << "run through scripts/with-secret-service";
  SecretStore& store = platform_secret_store();
  const std::string service = test_service();

  // Reading before any write must give no_entry; the third test stores only user "password", so
  // "username" is still absent here whatever the test order.
  auto absent = store.get_secret(service, "username");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), no_entry_error());
  EXPECT_EQ(absent.error().text, "No matching entry found in secure storage");

  // ASCII, multi-byte UTF-8, an embedded NUL (length 10 given so the string is not cut at the NUL)
  // and the empty string; each write replaces the previous secret, and the read must return the
  // exact bytes.
  const std::string secrets[] = {"alice", "pässwörd €", std::string("nul\0inside", 10), ""};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    ASSERT_TRUE(store.set_secret(service, "username", secret).ok());
    auto read = store.get_secret(service, "username");
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value(), secret);
  }
  // Entries are kept apart by user name.
  ASSERT_TRUE(store.set_secret(service, "password", "pw-1").ok());
  EXPECT_EQ(store.get_secret(service, "password").value(), "pw-1");
  // The loop's last secret was "", so "username" reads back empty while "password" keeps its own
  // value.
  EXPECT_EQ(store.get_secret(service, "username").value(), "");
}

TEST(SecretStoreTest, WritesAndReadsSeveralEntriesTogether) {
  if (!in_private_session())
    GTEST_SKIP() << "run through scripts/with-secret-service";
  SecretStore& store = platform_secret_store();
  const std::string service = test_service() + "-many";
  const SecretStore::SecretWrite writes[] = {{"username", "alice"}, {"password", "pw-2"}};
  ASSERT_TRUE(store.set_secrets(service, writes).ok());
  // The same user name under another service stays apart.
  ASSERT_TRUE(store.set_secret(service + "-other", "username", "bob").ok());

  // Results come back in the order asked: the repeated "username" gets the same secret twice, and
  // the missing user's no_entry leaves the others unaffected.
  const std::string_view users[] = {"username", "absent", "password", "username"};
  auto read = store.get_secrets(service, users);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].value(), "alice");
  ASSERT_FALSE(read[1].ok());
  EXPECT_EQ(read[1].error(), no_entry_error());
  EXPECT_EQ(read[2].value(), "pw-2");
  EXPECT_EQ(read[3].value(), "alice");
}

TEST(SecretStoreTest, EntriesAreFoundBySecretTool) {
  if (!in_private_session())
    GTEST_SKIP() << "run through scripts/with-secret-service";
  const std::string service = test_service();
  ASSERT_TRUE(platform_secret_store().set_secret(service, "password", "first").ok());
  // The second write must replace the item, not add one: lookup gives "second" and the search
  // below finds a single label.
  ASSERT_TRUE(platform_secret_store().set_secret(service, "password", "second").ok());

  auto lookup =
      run_process({"/usr/bin/secret-tool", "lookup", "service", service, "username", "password"});
  EXPECT_EQ(lookup.exit_code, 0) << lookup.err;
  EXPECT_EQ(lookup.out, "second");

  // One item, with a readable label, in the collection behind the alias "default".
  auto search = run_process(
      {"/usr/bin/secret-tool", "search", "--all", "service", service, "username", "password"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  const std::string found = search.out + search.err;
  EXPECT_NE(found.find("label = " + service + " password\n"), std::string::npos) << found;
  // The first and last "label = " positions are equal only when exactly one item matched.
  EXPECT_EQ(found.find("label = "), found.rfind("label = ")) << found;

  auto gdbus = [](std::string method, std::string argument) {
    return run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                        "--object-path", "/org/freedesktop/secrets", "--method",
                        "org.freedesktop.Secret.Service." + method, argument});
  };
  auto alias = gdbus("ReadAlias", "default");
  ASSERT_EQ(alias.exit_code, 0) << alias.err;
  // Takes the object path between quotes in gdbus's printed reply, e.g. "(objectpath '/a/b',)"
  // gives "/a/b".
  const auto start = alias.out.find("'/") + 1;
  const std::string collection = alias.out.substr(start, alias.out.find('\'', start) - start);
  auto items = gdbus("SearchItems", "{'service': '" + service + "', 'username': 'password'}");
  ASSERT_EQ(items.exit_code, 0) << items.err;
  // The item's path starts with the collection path plus "/", so the item was stored in the
  // collection behind "default".
  EXPECT_NE(items.out.find("'" + collection + "/"), std::string::npos)
      << items.out << " not in " << collection;
}

// The store's answers inside an environment prepared by the test below, printed as
// "probe <operation>: <result>" lines. Only runs as that test's child.
void print_probe(const std::string& service) {
  // The child gets its limit only through the environment; "300" becomes 300 ms, which the timeout
  // text prints as "0.3 s".
  if (const char* limit = std::getenv("TIDEDESK_SECRET_PROBE_LIMIT_MS"))
    set_secret_store_time_limit(std::chrono::milliseconds(std::atoi(limit)));
  SecretStore& store = platform_secret_store();
  auto text = [](const auto& result) {
    return result.ok() ? std::string("ok") : result.error().text;
  };
  // Always the same three operations in the same order, so the parent can compare the whole output
  // as one string.
  std::string out = "probe get stored: " + text(store.get_secret(service, "username")) + "\n";
  out += "probe get absent: " + text(store.get_secret(service, "password")) + "\n";
  out += "probe set: " + text(store.set_secret(service, "password", "x")) + "\n";
  // Also loads a settings file in the same child and prints its broker base_url, or the load
  // error.
  if (const char* settings = std::getenv("TIDEDESK_SECRET_PROBE_SETTINGS")) {
    auto loaded = load_config(std::string(settings));
    out +=
        "probe load: " + (loaded.ok() ? loaded.value().broker.base_url : loaded.error().message()) +
        "\n";
  }
  std::fputs(out.c_str(), stdout);
}

TEST(SecretStoreUnavailableTest, ReportsUnreachableMissingAndLockedStores) {
  // Checked first: inside the child this test only prints the probe and returns, so it never
  // starts further children.
  if (const char* probe = std::getenv("TIDEDESK_SECRET_PROBE")) {
    print_probe(probe);
    return;
  }
  const fs::path dir = testing::make_temp_dir("secret-probe-");
  const std::string service = test_service();
  // For bash -c, $0 is the binary path and $1 the output file, passed as the arguments after the
  // script; both stdout and stderr go to that file.
  const std::string probe_self =
      "exec \"$0\" --gtest_filter=SecretStoreUnavailableTest.* >\"$1\" 2>&1";
  // The daemon is started without unlocking anything, so no keyring is unlocked in that session.
  const std::string start_locked_daemon =
      "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 </dev/null; ";
  auto env = [&](const std::string& runtime) {
    ProcessOptions options;
    fs::create_directories(dir / runtime);
    fs::create_directories(dir / "home" / ".local" / "share");
    // Fresh HOME and XDG directories keep the user's own keyrings out; a nullopt value removes the
    // variable, so no display or running keyring daemon is reachable.
    options.env = {{"HOME", (dir / "home").string()},
                   {"XDG_DATA_HOME", (dir / "home" / ".local" / "share").string()},
                   {"XDG_RUNTIME_DIR", (dir / runtime).string()},
                   {"TIDEDESK_SECRET_PROBE", service},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"GNOME_KEYRING_CONTROL", std::nullopt}};
    options.timeout = std::chrono::seconds(60);
    return options;
  };
  // dbus-run-session gives the script a private session bus that ends with it.
  auto in_session = [&](const std::string& script, const std::string& runtime) {
    return run_process({"/usr/bin/dbus-run-session", "--", "/bin/bash", "-c", script, self_path(),
                        (dir / "probe.out").string()},
                       env(runtime));
  };
  auto probe_output = [&] {
    std::ifstream in(dir / "probe.out");
    std::string line, lines;
    while (std::getline(in, line)) {
      // rfind with position 0 is a prefix test: only lines starting with "probe " are kept,
      // dropping gtest's own output.
      if (line.rfind("probe ", 0) == 0)
        lines += line + "\n";
    }
    return lines;
  };

  {
    SCOPED_TRACE("no D-Bus session");
    ProcessOptions options = env("run-none");
    // Without a bus address and without DISPLAY, connecting fails, and GDBus's message fills the
    // text after the prefix.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    options.stdout_path = (dir / "probe.out").string();
    auto r = run_process({self_path(), "--gtest_filter=SecretStoreUnavailableTest.*"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string unreachable =
        "Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY";
    EXPECT_EQ(probe_output(), "probe get stored: " + unreachable + "\nprobe get absent: " +
                                  unreachable + "\nprobe set: " + unreachable + "\n");
  }
  {
    SCOPED_TRACE("no default collection");
    // A fresh data directory holds no keyring, so the alias "default" resolves to nothing.
    auto r = in_session(start_locked_daemon + probe_self, "run-missing");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string missing = "Platform secure storage failure: there is no default collection";
    EXPECT_EQ(probe_output(), "probe get stored: " + missing + "\nprobe get absent: " + missing +
                                  "\nprobe set: " + missing + "\n");
  }
  {
    SCOPED_TRACE("locked default collection");
    // First session: make the keyring and store an item; the second one starts it locked.
    auto setup = in_session(
        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
        "printf v | secret-tool store --label=probe service \"$TIDEDESK_SECRET_PROBE\" "
        "username username",
        "run-unlock");
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    auto r = in_session(start_locked_daemon + probe_self, "run-locked");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The stored item shows up among locked items; the absent user finds nothing and then fails
    // the collection check; the write fails at that check before storing.
    EXPECT_EQ(probe_output(),
              "probe get stored: Platform secure storage failure: the stored entry is locked\n"
              "probe get absent: Platform secure storage failure: the default collection is "
              "locked\n"
              "probe set: Platform secure storage failure: the default collection is locked\n");
  }
  {
    SCOPED_TRACE("a bus that accepts and never answers");
    // Connections queue up in the backlog of a socket that nobody accepts from: the client's
    // handshake waits for an answer that never comes.
    const fs::path bus = dir / "silent-bus";
    // The socket is bound and listening but never accepted from, so each connection attempt waits
    // until its deadline.
    const int listener = testing::bind_unix_socket(bus);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    const fs::path settings = dir / "config.toml";
    const std::string with_login =
        "[broker]\nbase_url = \"kept\"\nusername = \"alice\"\npassword = \"pw\"\n";
    std::ofstream(settings) << with_login;

    ProcessOptions options = env("run-silent");
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
    options.env["TIDEDESK_SECRET_PROBE_LIMIT_MS"] = "300";
    options.env["TIDEDESK_SECRET_PROBE_SETTINGS"] = settings.string();
    options.stdout_path = (dir / "probe.out").string();
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process({self_path(), "--gtest_filter=SecretStoreUnavailableTest.*"}, options);
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(listener);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string silent =
        "Couldn't access platform secure storage: the Secret Service did not answer within 0.3 s";
    EXPECT_EQ(probe_output(), "probe get stored: " + silent + "\nprobe get absent: " + silent +
                                  "\nprobe set: " + silent + "\nprobe load: kept\n");
    // Three operations at 0.3 s each end well under this bound; without the deadline they would
    // wait until the 60 s process timeout.
    EXPECT_LT(took, std::chrono::seconds(20));
    // The move stopped at its first step: the file still holds the login.
    EXPECT_EQ(testing::read_file(settings), with_login);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tidedesk::platform
