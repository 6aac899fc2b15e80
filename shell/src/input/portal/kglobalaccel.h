#pragma once
// KDE's store of global shortcuts (org.kde.kglobalaccel), where KDE's portal
// keeps what a global shortcuts session was given, under the session's token
// as the component's name. The portal answers with the trigger it asked for,
// also where the store gave the shortcut no key (the key was another's), so
// what the store holds is read here to say what the desktop really does.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace shell::detail::kglobalaccel {

// The keys `action` of `component` holds now, as Qt key codes: empty where it
// holds none; nullopt where the store is not on the bus (not KDE) or did not
// answer. Never starts the store.
std::optional<std::vector<int>> keys_of(GDBusConnection* bus, const std::string& component,
                                        const std::string& action, const std::string& description);

// Forgets `action` of `component`, its key included, so that the next
// session that brings it binds its preferred trigger again. False where the
// store is not there or knew no such action.
bool forget(GDBusConnection* bus, const std::string& component, const std::string& action);

// The names of the components the store keeps.
std::vector<std::string> components(GDBusConnection* bus);

}  // namespace shell::detail::kglobalaccel
