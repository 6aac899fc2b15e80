// The "kalvora" command (src/launcher.cpp), the built file itself, on the
// private session bus of tests/fixtures/with-secret-service: a --dictate
// reaches a running instance over GApplication's own call or is refused
// without touching the bus name; anything else becomes the program found
// beside the command's real file.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deployment.h"

namespace fs = std::filesystem;

namespace {

// The tests compare the command's whole error output with this text, so its wording and the final
// newline must match exactly.
constexpr const char* kNotRunning = "kalvora: Kalvora is not running; --dictate reaches a running Kalvora\n";
// Being set at all, whatever the value, makes this binary act as the program. run() passes it in
// the child's environment, so it survives when the launcher replaces itself with the program.
constexpr const char* kStandIn = "KALVORA_LAUNCHER_TEST_STAND_IN";

// This test's own file, put where the program would be installed, stands in
// for the program: it writes the arguments it was started with, argv[0]
// first, and its working folder, one a line.
[[maybe_unused]] const bool stand_in_ran = [] {
  // Without the variable this is an ordinary test run and start-up goes on. With it, the process
  // ends here during static initialisation, before gtest can look at arguments such as --hidden.
  if (!std::getenv(kStandIn)) return false;
  // The kernel separates the arguments in this file with NUL bytes, hence the delimiter given to
  // getline.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) std::printf("%s\n", arg.c_str());
  std::printf("cwd %s\n", fs::current_path().c_str());
  std::fflush(stdout);
  // _exit runs no destructors and flushes no stdio buffers, so the fflush before it is what gets
  // the lines into the caller's pipe.
  _exit(0);
}();

// How a child ended. A status still at -1 means it could not be started, and err then holds GLib's
// message instead of the child's own output.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `file` with `argv` (argv[0] as given), the environment changed by
// `env` (an empty value removes a variable), in `cwd`.
Outcome run(const std::string& file, std::vector<std::string> argv,
            const std::map<std::string, std::string>& env = {}, const std::string& cwd = "") {
  // A copy, so the test process's own environment stays as it is. The set and unset calls take the
  // list over and return the one to use from then on, which is why envp is assigned again each
  // time.
  gchar** envp = g_get_environ();
  for (const auto& [k, v] : env)
    envp =
        v.empty() ? g_environ_unsetenv(envp, k.c_str()) : g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
  // With G_SPAWN_FILE_AND_ARGV_ZERO the first entry is the file to execute and the rest is the
  // child's argv. Running links/kalvora as "kalvora --hidden" gives {links/kalvora, kalvora,
  // --hidden, null}.
  std::vector<char*> args{const_cast<char*>(file.c_str())};
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  Outcome r;
  // This blocks without running the main loop, so it suits only children that need no answer from
  // this process; run_async() is for the others.
  if (g_spawn_sync(cwd.empty() ? nullptr : cwd.c_str(), args.data(), envp, G_SPAWN_FILE_AND_ARGV_ZERO,
                   nullptr, nullptr, &out, &err, &wait, &error)) {
    // As in a shell, a normal exit gives its own code and a death by signal gives 128 plus the
    // signal: exit(3) is 3, SIGTERM (15) is 143.
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    r.out = out;
    r.err = err;
  } else {
    r.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  // A final newline adds no empty entry: "a\nb\n" gives {a, b}, and empty text gives an empty
  // list.
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) all.push_back(l);
  return all;
}

std::string own_file() { return fs::read_symlink("/proc/self/exe"); }

TEST(LauncherFile, NeedsNoDesktopLibraries) {
  // Anything beyond libdbus and the C and C++ runtimes (a sanitizer build
  // adds its own runtime) would bring back the start-up cost it exists to
  // save.
  Outcome r = run("/usr/bin/readelf", {"readelf", "-d", KALVORA_LAUNCHER});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> needed;
  for (const auto& l : lines(r.out)) {
    const auto open = l.find("(NEEDED)");
    if (open == std::string::npos) continue;
    const auto a = l.find('[', open), b = l.find(']', open);
    // Takes the name between the brackets: with '[' at 4 and ']' at 19, substr(5, 14) is
    // "libdbus-1.so.3".
    if (a != std::string::npos && b != std::string::npos) needed.push_back(l.substr(a + 1, b - a - 1));
  }
  // Checked first because an empty list, say from readelf output that no longer parses, would let
  // the loop below pass without checking a thing.
  ASSERT_NE(std::find(needed.begin(), needed.end(), "libdbus-1.so.3"), needed.end()) << r.out;
  for (const auto& lib : needed) {
    // The rfind(..., 0) == 0 tests match prefixes, since the loader's and the sanitizers' file
    // names go on with an architecture or a version.
    const bool allowed = lib == "libdbus-1.so.3" || lib == "libstdc++.so.6" || lib == "libgcc_s.so.1" ||
                         lib == "libc.so.6" || lib == "libm.so.6" || lib.rfind("ld-linux", 0) == 0 ||
                         lib.rfind("libasan.so", 0) == 0 || lib.rfind("libubsan.so", 0) == 0 ||
                         lib.rfind("libtsan.so", 0) == 0;
    EXPECT_TRUE(allowed) << lib;
  }
}

// Holds a session bus connection and counts ownership changes of the application's name. The count
// moves only while the default main context runs, so a test calls settle() before reading it.
class LauncherBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip, which is why it tests bus_ for null.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs tests/fixtures/with-secret-service";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    // The application id is matched against the signal's first argument, so other names coming and
    // going are not counted. The callback gets a pointer into this fixture, so the subscription
    // has to end before the fixture does.
    watch_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kalvora::deployment::APP_ID, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &owner_changes_, nullptr);
  }
  void TearDown() override {
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, watch_);
    g_object_unref(bus_);
  }

  static void on_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant*, gpointer counter) {
    // Gaining and losing the name each count, so a process that took it briefly would leave 2.
    ++*static_cast<int*>(counter);
  }

  // The bus's signals sent before now, delivered: the bus answers in order.
  void settle() {
    GVariant* id = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id) g_variant_unref(id);
    // The synchronous call does not dispatch this context; signals that arrived meanwhile wait
    // here until the loop finds nothing more to run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // The launcher, started while this process's main loop runs.
  Outcome run_async(std::vector<std::string> argv, const std::string& cwd) {
    std::vector<char*> args{const_cast<char*>(KALVORA_LAUNCHER)};
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GPid pid = 0;
    gint out_fd = -1, err_fd = -1;
    GError* error = nullptr;
    Outcome r;
    // Its own session's leader, as a command from a terminal would be: no
    // session id goes along.
    if (!g_spawn_async_with_pipes(
            cwd.c_str(), args.data(), nullptr,
            GSpawnFlags(G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_DO_NOT_REAP_CHILD), [](gpointer) { setsid(); },
            nullptr, &pid, nullptr, &out_fd, &err_fd, &error)) {
      r.err = error->message;
      g_error_free(error);
      return r;
    }
    // Lives on this stack frame; the child watch writes to it before quitting the loop, so it is
    // done with before the function returns.
    struct Wait {
      GMainLoop* loop;
      int status;
    } wait{g_main_loop_new(nullptr, FALSE), -1};
    // Needs G_SPAWN_DO_NOT_REAP_CHILD above, or the exit status would be gone. The loop that waits
    // here also serves a GApplication registered in this process, which is how the child gets its
    // answer.
    g_child_watch_add(
        pid,
        [](GPid, gint status, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          g_main_loop_quit(w->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    g_spawn_close_pid(pid);
    // Called only after the child has exited, so what it writes must fit in the pipe's buffer.
    // Reading then ends at end of file, and the descriptor is closed.
    auto drain = [](int fd) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      close(fd);
      return text;
    };
    r.status = wait.status;
    r.out = drain(out_fd);
    r.err = drain(err_fd);
    return r;
  }

  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  int owner_changes_ = 0;
};

TEST_F(LauncherBus, WithNoInstanceRefusesAndNeverTakesTheName) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"kalvora", "--dictate", "start"}, kNotRunning},
      {{"kalvora", "--dictate=toggle"}, kNotRunning},
      {{"kalvora", "--dictate", "stop", "--hidden"}, kNotRunning},
      {{"kalvora", "--dictate", "begin"}, "kalvora: --dictate takes start, stop or toggle\n"},
      {{"kalvora", "--dictate"}, "kalvora: --dictate takes start, stop or toggle\n"},
  };
  // The last two cases show that a bad or absent value is reported as such even though no instance
  // is running.
  for (const auto& c : cases) {
    Outcome r = run(KALVORA_LAUNCHER, c.argv);
    EXPECT_EQ(r.status, 1) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
    EXPECT_EQ(r.out, "") << c.argv.back();
  }
  // A first instance starting meanwhile would have found the name taken and
  // handed its own launch to the command.
  settle();
  EXPECT_EQ(owner_changes_, 0) << "the command owned " << kalvora::deployment::APP_ID << " for a while";
}

TEST_F(LauncherBus, HandsTheCommandLineToTheRunningInstance) {
  struct Seen {
    std::vector<std::string> argv;
    std::string cwd;
    bool remote = false;
  } seen;
  GApplication* app = g_application_new(kalvora::deployment::APP_ID, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
                     auto* s = static_cast<Seen*>(data);
                     gint argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
                     s->argv.assign(argv, argv + argc);
                     g_strfreev(argv);
                     const gchar* cwd = g_application_command_line_get_cwd(cmdline);
                     s->cwd = cwd ? cwd : "";
                     s->remote = g_application_command_line_get_is_remote(cmdline);
                     g_application_command_line_print(cmdline, "printed by the instance\n");
                     g_application_command_line_printerr(cmdline, "and on its errors\n");
                     return 3;
                   }),
                   &seen);
  ASSERT_TRUE(g_application_register(app, nullptr, nullptr));
  ASSERT_FALSE(g_application_get_is_remote(app));

  fs::path folder = fs::temp_directory_path() / ("launcher-cwd-" + std::to_string(getpid()));
  fs::create_directories(folder);
  folder = fs::canonical(folder);
  struct Case {
    std::vector<std::string> argv;
  } cases[] = {{{"kalvora", "--dictate", "start"}}, {{"/opt/kalvora", "--dictate=toggle"}}};
  for (const auto& c : cases) {
    seen = {};
    Outcome r = run_async(c.argv, folder);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "printed by the instance\n");
    EXPECT_EQ(r.err, "and on its errors\n");
    // What the command adds: when it was sent.
    ASSERT_FALSE(seen.argv.empty());
    EXPECT_EQ(seen.argv.back().rfind("--dictate-sent=", 0), 0u) << seen.argv.back();
    seen.argv.pop_back();
    EXPECT_EQ(seen.argv, c.argv);
    EXPECT_EQ(seen.cwd, folder.string());
    EXPECT_TRUE(seen.remote);
  }
  fs::remove_all(folder);
  g_object_unref(app);
}

// An instance that holds the name but never answers (its main thread stuck):
// the command gives up after its time limit and says so, instead of waiting
// for ever while the desktop starts more of it at each key event.
TEST_F(LauncherBus, GivesUpOnAnInstanceThatDoesNotAnswer) {
  guint owner = g_bus_own_name_on_connection(bus_, kalvora::deployment::APP_ID, G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
  // Incoming calls are dropped before GDBus could answer them.
  guint filter = g_dbus_connection_add_filter(
      bus_,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_member(message), "CommandLine") == 0) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  settle();
  GVariant* found = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kalvora::deployment::APP_ID), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  ASSERT_NE(found, nullptr);
  gboolean owned = FALSE;
  g_variant_get(found, "(b)", &owned);
  g_variant_unref(found);
  ASSERT_TRUE(owned);

  Outcome r = run(KALVORA_LAUNCHER, {"kalvora", "--dictate", "start"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "kalvora: Kalvora did not answer within 5 s; the command was not taken\n");
  g_dbus_connection_remove_filter(bus_, filter);
  g_bus_unown_name(owner);
  settle();
}

TEST(LauncherExec, BecomesTheProgramBesideItsOwnFile) {
  fs::path root = fs::temp_directory_path() / ("launcher-tree-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  root = fs::canonical(root);
  const fs::path prefix = root / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "libexec/kalvora");
  // Copied, not linked: the launcher looks beside its real file, and a link would lead it back to
  // the build folder. From prefix/bin/kalvora it should reach prefix/libexec/kalvora/kalvora.
  fs::copy_file(KALVORA_LAUNCHER, prefix / "bin/kalvora");
  fs::create_symlink(own_file(), prefix / "libexec/kalvora/kalvora");
  // A link in a folder of its own, and decoys everywhere but beside the real
  // file: on $PATH, in the working folder, beside the link.
  const fs::path links = root / "links", elsewhere = root / "elsewhere", decoys = root / "decoys";
  const fs::path marker = root / "decoy-ran";
  for (const auto& d : {links, elsewhere / "libexec/kalvora", decoys, root / "libexec/kalvora"})
    fs::create_directories(d);
  // A relative target is resolved from the link's own folder, so this leads to
  // root/prefix/bin/kalvora.
  fs::create_symlink("../prefix/bin/kalvora", links / "kalvora");
  for (const auto& d :
       {elsewhere / "libexec/kalvora/kalvora", decoys / "kalvora", root / "libexec/kalvora/kalvora"}) {
    // Each decoy appends to one marker file, so a single check at the end covers all the runs,
    // whatever they printed.
    std::ofstream(d) << "#!/bin/sh\necho decoy >> '" << marker.string() << "'\n";
    // Without the execute bit a decoy could not start, and its silence would prove nothing.
    fs::permissions(d, fs::perms::owner_all);
  }
  const std::map<std::string, std::string> env{{kStandIn, "1"}, {"PATH", decoys.string() + ":/usr/bin:/bin"}};

  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"by its path, from another folder",
       prefix / "bin/kalvora",
       {(prefix / "bin/kalvora").string(), "--hidden"},
       {}},
      {"through a link, by the name alone", links / "kalvora", {"kalvora", "kalvora://signed-in?code=1"}, {}},
      {"a command of the program's own",
       links / "kalvora",
       {"kalvora", "--autostart", "on", "--dictate", "start"},
       {}},
      // Without a bus the program says why, in its own words.
      {"--dictate with no bus to reach",
       links / "kalvora",
       {"kalvora", "--dictate", "start"},
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}}},
  };
  for (auto& c : cases) {
    auto e = env;
    e.insert(c.env.begin(), c.env.end());
    Outcome r = run(c.file, c.argv, e, elsewhere);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto expected = c.argv;
    expected.push_back("cwd " + elsewhere.string());
    EXPECT_EQ(lines(r.out), expected) << c.name;
  }

  // Without the program beside it: a plain error, and nothing else is run.
  const fs::path lonely = root / "lonely/bin";
  fs::create_directories(lonely);
  fs::copy_file(KALVORA_LAUNCHER, lonely / "kalvora");
  // The decoys are still on PATH and in the working folder, so any fallback search would find one
  // and leave the marker.
  Outcome missing = run(lonely / "kalvora", {"kalvora", "--hidden"}, env, elsewhere);
  EXPECT_EQ(missing.status, 101);
  EXPECT_EQ(missing.err, "kalvora: cannot start " + (root / "lonely/libexec/kalvora/kalvora").string() +
                             ": No such file or directory\n");
  // Has to come before the tree, marker included, is removed.
  EXPECT_FALSE(fs::exists(marker)) << "a decoy ran";
  fs::remove_all(root);
}

}  // namespace
