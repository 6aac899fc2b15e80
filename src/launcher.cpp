// The "kalvora" command. A desktop key binding runs "kalvora --dictate VERB"
// at every press and release, and starting the whole program (GTK, WebKitGTK
// and everything they load) only to pass those arguments on cost the first
// syllable (bench/hotkey measures the key's way in). So this small program hands a --dictate to the
// running instance itself, with the D-Bus call GApplication's second launch
// makes, and for anything else becomes the program, which is kept in
// <prefix>/libexec/kalvora/kalvora.
//
// It speaks D-Bus through libdbus rather than GIO: setting up GIO's types and
// its bus worker thread took longer than everything else the command does.
#include <dbus/dbus.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deployment.h"
#include "dictate_command.h"

namespace {

// The reply object GApplication's own second launch offers, in case the
// first instance prints on the command line it was handed.
constexpr const char* kReplyPath = "/org/gtk/Application/CommandLine";
constexpr const char* kReplyInterface = "org.gtk.private.CommandLine";

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;
struct PendingUnref {
  void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};
using PendingPtr = std::unique_ptr<DBusPendingCall, PendingUnref>;
struct ConnectionClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionClose>;

[[noreturn]] void quit(const std::string& line, int status) {
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::string own_file() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

// The program, found from where this file really is (the kernel's link has
// every symbolic link resolved): never through $PATH or the working folder.
// Installed, this is <prefix>/bin/kalvora; a build tree has the same layout,
// with build/kalvora a link to build/bin/kalvora.
std::string program_beside(const std::string& self) {
  const auto bin = self.rfind('/');
  if (bin == std::string::npos || bin == 0) return {};
  const auto prefix = self.rfind('/', bin - 1);
  if (prefix == std::string::npos) return {};
  return self.substr(0, prefix) + "/libexec/kalvora/kalvora";
}

// The same arguments, argv[0] among them, so that the process keeps what the
// desktop knows it by.
[[noreturn]] void become_program(char** argv) {
  const std::string self = own_file();
  // An AppImage's runtime runs this command straight out of its image, with
  // nothing mounted, for a --dictate (packaging/appimage/runtime.c): this
  // file then lies in no folder. The AppImage is started again, told to
  // mount its image this time, and runs this command from there.
  if (self.rfind("/memfd:", 0) == 0) {
    const char* appimage = std::getenv("APPIMAGE");
    if (!appimage || !*appimage) quit("kalvora: cannot find the program's own path", 101);
    setenv("APPIMAGE_MOUNT", "1", 1);
    execv(appimage, argv);
    quit(std::string("kalvora: cannot start ") + appimage + ": " + std::strerror(errno), 101);
  }
  const std::string program = program_beside(self);
  if (program.empty()) quit("kalvora: cannot find the program's own path", 101);
  execv(program.c_str(), argv);
  quit("kalvora: cannot start " + program + ": " + std::strerror(errno), 101);
}

// GVariant's bytestrings, which GApplication reads, carry their final NUL.
void append_bytestring(DBusMessageIter* into, const std::string& text) {
  DBusMessageIter bytes;
  dbus_message_iter_open_container(into, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &bytes);
  const char* data = text.c_str();
  dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(text.size() + 1));
  dbus_message_iter_close_container(into, &bytes);
}

// org.gtk.Application.CommandLine(o path, aay arguments, a{sv} platform_data).
MessagePtr command_line_call(const std::string& owner, const std::string& id,
                             const std::vector<std::string>& args) {
  std::string path = "/" + id;  // the object path GApplication gives an id
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  MessagePtr call(
      dbus_message_new_method_call(owner.c_str(), path.c_str(), "org.gtk.Application", "CommandLine"));
  dbus_message_set_auto_start(call.get(), FALSE);
  DBusMessageIter it, list, dict, entry, value;
  dbus_message_iter_init_append(call.get(), &it);
  const char* reply_path = kReplyPath;
  dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &reply_path);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "ay", &list);
  for (const auto& a : args) append_bytestring(&list, a);
  dbus_message_iter_close_container(&it, &list);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  if (char* cwd = getcwd(nullptr, 0)) {
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = "cwd";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &value);
    append_bytestring(&value, cwd);
    dbus_message_iter_close_container(&entry, &value);
    dbus_message_iter_close_container(&dict, &entry);
    std::free(cwd);
  }
  dbus_message_iter_close_container(&it, &dict);
  return call;
}

DBusHandlerResult on_reply_object(DBusConnection* bus, DBusMessage* message, void*) {
  const bool print = dbus_message_is_method_call(message, kReplyInterface, "Print");
  if (!print && !dbus_message_is_method_call(message, kReplyInterface, "PrintError"))
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const char* text = nullptr;
  if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
    std::fputs(text, print ? stdout : stderr);
  if (MessagePtr done{dbus_message_new_method_return(message)})
    dbus_connection_send(bus, done.get(), nullptr);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// The unique name of the bus's owner of `name`, empty when it has none.
std::string owner_of(DBusConnection* bus, const char* name) {
  MessagePtr ask(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"));
  dbus_message_append_args(ask.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  MessagePtr reply(
      dbus_connection_send_with_reply_and_block(bus, ask.get(), DBUS_TIMEOUT_USE_DEFAULT, nullptr));
  const char* owner = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
    return {};
  return owner;
}

[[noreturn]] void dictate(std::vector<std::string> args, char** argv) {
  const char* id = kalvora::deployment::APP_ID;
  // Where there is no bus to reach (or the id is not one), the program
  // itself says why, in its own words, as it always has: it ends before it
  // could start anything.
  if (!dbus_validate_bus_name(id, nullptr)) become_program(argv);
  // libdbus would otherwise ignore SIGPIPE for the process, which the
  // program started in its place would inherit.
  dbus_connection_set_change_sigpipe(FALSE);
  ConnectionPtr bus(dbus_bus_get_private(DBUS_BUS_SESSION, nullptr));
  if (!bus) become_program(argv);
  dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);

  // Asking who owns the name, rather than asking for it as a first instance
  // does, leaves nothing on the bus: a program starting at this moment is
  // never made to hand its own launch to this process.
  const std::string owner = owner_of(bus.get(), id);
  if (auto refusal = kalvora::check_launch(args, owner.empty())) quit(*refusal, 1);

  static const DBusObjectPathVTable reply_object = {nullptr, on_reply_object, nullptr,
                                                    nullptr, nullptr,         nullptr};
  dbus_connection_register_object_path(bus.get(), kReplyPath, &reply_object, nullptr);
  // To the owner's unique name, not the well-known one: the instance that
  // was found running answers, or the call fails.
  MessagePtr call = command_line_call(owner, id, args);
  DBusPendingCall* raw = nullptr;
  const int limit = static_cast<int>(kalvora::kDictateAnswerLimitMs);
  if (!dbus_connection_send_with_reply(bus.get(), call.get(), &raw, limit) || !raw)
    quit("kalvora: cannot send to the running Kalvora", 1);
  PendingPtr pending(raw);
  // The pending call's own time-out is only kept by a main loop, which this
  // command has not: the deadline is kept here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  while (!dbus_pending_call_get_completed(pending.get())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) quit(kalvora::kDictateNoAnswer, 1);
    if (!dbus_connection_read_write_dispatch(bus.get(), static_cast<int>(left))) break;
  }
  MessagePtr reply(dbus_pending_call_steal_reply(pending.get()));
  if (!reply) quit(kalvora::kDictateNotRunning, 1);

  DBusError error;
  dbus_error_init(&error);
  if (dbus_set_error_from_message(&error, reply.get())) {
    if (dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY)) quit(kalvora::kDictateNoAnswer, 1);
    const bool gone = dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
                      dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      dbus_error_has_name(&error, DBUS_ERROR_DISCONNECTED);
    const std::string text = gone ? kalvora::kDictateNotRunning : std::string("kalvora: ") + error.message;
    dbus_error_free(&error);
    quit(text, 1);
  }
  dbus_int32_t status = 1;
  dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_INT32, &status, DBUS_TYPE_INVALID);
  quit("", status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#ifdef SHELL_AUTOMATION
  // As the program drops it before a second launch hands its arguments on.
  for (auto it = args.begin(); it != args.end(); ++it)
    if (*it == "--automation") {
      args.erase(it);
      break;
    }
#endif
  // The program's own commands ("--autostart") come before any --dictate.
  bool own_command = false;
  for (const auto& a : args) own_command = own_command || a == "--autostart";
  auto verb = kalvora::dictate_verb(args);
  if (!own_command && (!verb || *verb)) dictate(std::move(args), argv);
  become_program(argv);
}
