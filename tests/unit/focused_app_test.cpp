// Telling which application has the keyboard from what sway and the kernel
// say: the focused window's process in sway's tree, and whether that
// process's memory map shows a Chromium.
#include "input/wayland/focused_app.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using shell::detail::focused_pid_in_sway_tree;
using shell::detail::maps_show_chromium;

// A window on an output's workspace, cut down from sway 1.7's answer.
std::string tree(const std::string& tiled, const std::string& floating = "") {
  // The arguments are spliced in as raw JSON array elements, so several windows must already be
  // joined with commas, and an empty string leaves an empty array. Every node of this frame has
  // "focused" false, so only a window passed in can carry the focus.
  return R"({"id":1,"type":"root","focused":false,"nodes":[
    {"id":2,"type":"output","name":"__i3","focused":false,"nodes":[],"floating_nodes":[]},
    {"id":3,"type":"output","name":"HEADLESS-1","focused":false,"nodes":[
      {"id":4,"type":"workspace","name":"1","focused":false,"nodes":[)" +
         tiled + R"(],"floating_nodes":[)" + floating + R"(]}]}]})";
}

TEST(FocusedApp, TheFocusedWindowsProcessIsFoundInSwaysTree) {
  // It has a pid but not the focus and stands before the browser, so a search that took the first
  // pid it met would answer 100 instead of 200.
  const std::string editor = R"({"id":5,"type":"con","focused":false,"pid":100,"app_id":"gedit","nodes":[]})";
  const std::string browser =
      R"({"id":6,"type":"con","focused":true,"pid":200,"app_id":"chromium","nodes":[]})";
  // This window is passed only as `floating`, so it is found only if the search goes through
  // "floating_nodes" as well as "nodes".
  const std::string xterm =
      R"({"id":7,"type":"floating_con","focused":true,"pid":300,"shell":"xwayland","nodes":[]})";
  // The container has no pid of its own; the focused window is one level further down, so the
  // search has to recurse to reach 200.
  const std::string split =
      R"({"id":8,"type":"con","focused":false,"layout":"splitv","nodes":[)" + editor + "," + browser + "]}";
  const struct {
    const char* name;
    std::string tree;
    std::optional<int> pid;
  } cases[] = {
      {"a tiled window", tree(editor + "," + browser), 200},
      {"a window inside a split", tree(split), 200},
      {"a floating window", tree(editor, xterm), 300},
      {"an empty workspace has the focus", tree(editor), std::nullopt},
      {"the focused window has no process", tree(R"({"id":9,"type":"con","focused":true,"nodes":[]})"),
       std::nullopt},
      {"not sway's JSON", "{\"nodes\": [", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(focused_pid_in_sway_tree(c.tree), c.pid) << c.name;
}

// The file name has to match as a whole: "qtwebengine_resources.pak" ends in the same text and
// "/resources.pak.bak" contains it, yet both must give false. The kernel appends " (deleted)" to
// the path of a mapped file that was unlinked, and that must still match.
TEST(FocusedApp, OnlyChromiumsResourcePackMarksAChromium) {
  // The closing newline lets each case append its own mapping as a separate line.
  const std::string lib =
      "7f2a1c000000-7f2a1c021000 r--p 00000000 08:01 1048602 /usr/lib/x86_64-linux-gnu/libc.so.6\n";
  const struct {
    const char* name;
    std::string maps;
    bool chromium;
  } cases[] = {
      {"Debian's chromium",
       lib + "7f2a1d000000-7f2a1d400000 r--p 00000000 08:01 2 /usr/lib/chromium/resources.pak\n", true},
      {"an Electron application, last line without a newline",
       lib + "7f2a1d000000-7f2a1d400000 r--p 00000000 08:01 3 /opt/Signal/resources.pak", true},
      {"a browser updated while it runs",
       lib + "7f2a1d000000-7f2a1d400000 r--p 00000000 08:01 2 /usr/lib/chromium/resources.pak (deleted)\n",
       true},
      {"QtWebEngine",
       lib + "7f2a1d000000-7f2a1d400000 r--p 00000000 08:01 4 "
             "/usr/share/qt5/resources/qtwebengine_resources.pak\n",
       false},
      {"a file only named alike",
       lib + "7f2a1d000000-7f2a1d400000 r--p 00000000 08:01 5 /home/u/resources.pak.bak\n", false},
      {"a GTK application", lib, false},
      {"no map (the process is gone)", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(maps_show_chromium(c.maps), c.chromium) << c.name;
}

}  // namespace
