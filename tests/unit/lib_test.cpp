// The command dispatcher and the four setting commands, through a headless
// application handle and a real settings file in a temporary directory.
#include "lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "config.h"
#include "state.h"

namespace fs = std::filesystem;
using shell::Invoke;
using shell::Json;

namespace {

// Runs commands by name against a fresh headless application for each test and compares their
// answers with the live state and with the exact text of the settings file. SetUp points
// XDG_CONFIG_HOME at a new temporary directory and installs the state with hotkey 165 and locale
// "en", so both must happen before the first command. Tests then go through call() for the answer,
// state() for the value held in memory and file_text() for what was written, which lets them tell
// the three apart when they disagree. TearDown removes the directory.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kalvora-lib-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string's own buffer, so the path is only
    // usable for root_ after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    app_.manage(std::make_shared<kalvora::AppState>(165, "en"));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // Calls one command and returns its answer; nullopt when it was not taken.
  std::optional<Invoke::Reply> call(const std::string& cmd, Json args = Json::object()) {
    std::optional<Invoke::Reply> reply;
    // The callback writes to a local variable by reference, so a command has to answer before
    // dispatch returns; a later answer would find the variable gone.
    Invoke invoke(app_, cmd, std::move(args), [&](Invoke::Reply r) { reply = std::move(r); });
    // An empty result means only that the name was not taken. A command that refuses its arguments
    // still gives a Reply, with ok false and an error text.
    if (!kalvora::dispatch(invoke)) return std::nullopt;
    EXPECT_TRUE(reply.has_value()) << cmd << " took the call but never answered";
    return reply;
  }

  std::string file_text() {
    // A missing file does not fail here: the stream yields nothing and the result is an empty
    // string. Binary mode keeps the bytes as written, for the exact comparisons below.
    std::ifstream in(root_ / "kalvora" / "config.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The tests reach the object handed to manage() in SetUp, so a value set here stands for what
  // the running program holds.
  kalvora::AppState& state() { return app_.state<kalvora::AppState>(); }

  fs::path root_;
  shell::AppHandle app_ = shell::AppHandle::headless(kalvora::shell_settings());
};

TEST_F(CommandsTest, NamesOutsideTheTableAreNotTaken) {
  // Names must match exactly: a plural, another case, a trailing space and the empty name all fall
  // through.
  for (const char* name : {"get_hotkeys", "GET_HOTKEY", "get_hotkey ", "", "plugin:event|listen"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  EXPECT_EQ(shell::command_not_found("get_hotkeys"), "Command get_hotkeys not found");
  // A name that is not taken must not create the settings directory as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "kalvora"));
}

TEST_F(CommandsTest, StartValuesWithoutSettingsFile) {
  auto hotkey = call("get_hotkey");
  ASSERT_TRUE(hotkey && hotkey->ok);
  EXPECT_EQ(hotkey->value.dump(), R"({"vk":165})");
  auto locale = call("get_locale");
  ASSERT_TRUE(locale && locale->ok);
  EXPECT_EQ(locale->value, "en");
}

TEST_F(CommandsTest, SettersWriteTheWholeFileAndKeepTheOtherFieldFromIt) {
  // 4294967295 is the largest 32-bit unsigned value; storing it through a signed 32-bit type would
  // show up as a negative number in the answer or the file.
  auto r = call("set_hotkey", {{"vk", 4294967295u}});
  ASSERT_TRUE(r && r->ok) << r->error;
  EXPECT_TRUE(r->value.is_null());
  EXPECT_EQ(call("get_hotkey")->value["vk"], 4294967295u);
  // The comparison is byte for byte: two-space indentation, hotkey before locale and no newline at
  // the end.
  EXPECT_EQ(file_text(), "{\n  \"hotkey_vk\": 4294967295,\n  \"locale\": \"en\"\n}");

  r = call("set_locale", {{"locale", "fr"}});
  ASSERT_TRUE(r && r->ok) << r->error;
  EXPECT_EQ(call("get_locale")->value, "fr");
  EXPECT_EQ(file_text(), "{\n  \"hotkey_vk\": 4294967295,\n  \"locale\": \"fr\"\n}");

  // An empty locale is a valid string: it is stored as given, not replaced by "en".
  r = call("set_locale", {{"locale", ""}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(file_text(), "{\n  \"hotkey_vk\": 4294967295,\n  \"locale\": \"\"\n}");
}

TEST_F(CommandsTest, ADamagedFileGivesTheDefaultForTheFieldASetterDoesNotOwn) {
  state().hotkey_vk = 162;  // what the running program holds
  fs::create_directories(root_ / "kalvora");
  // The text lacks its closing brace, so it is not valid JSON. The temporary stream closes at the
  // end of this statement, which puts the text on disk before the command reads it.
  std::ofstream(root_ / "kalvora" / "config.json") << "{\"hotkey_vk\": \"162\"";
  auto r = call("set_locale", {{"locale", "de"}});
  ASSERT_TRUE(r && r->ok);
  // The 165 tells the sources apart: the live value is 162 and the damaged text also says 162, so
  // only the default can give it.
  EXPECT_EQ(file_text(), "{\n  \"hotkey_vk\": 165,\n  \"locale\": \"de\"\n}");
  EXPECT_EQ(state().hotkey_vk.load(), 162u);
}

TEST_F(CommandsTest, InvalidArgumentsAreRefusedBeforeTheCommandRuns) {
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  const std::string vk = "invalid args `vk` for command `set_hotkey`: ";
  const std::string loc = "invalid args `locale` for command `set_locale`: ";
  // The numbers sit just outside the range: 4294967296 is one above the maximum and -1 one below
  // the minimum. An argument under another key counts as missing, and the string "165" is not
  // converted.
  const Case cases[] = {
      {"set_hotkey", Json::object(), vk + "command set_hotkey missing required key vk"},
      {"set_hotkey", {{"vk", "165"}}, vk + "invalid type: string \"165\", expected u32"},
      {"set_hotkey", {{"vk", 4294967296u}}, vk + "invalid value: integer `4294967296`, expected u32"},
      {"set_hotkey", {{"vk", -1}}, vk + "invalid value: integer `-1`, expected u32"},
      {"set_hotkey", {{"vk", 1.5}}, vk + "invalid type: floating point `1.5`, expected u32"},
      {"set_hotkey", {{"vk", nullptr}}, vk + "invalid type: null, expected u32"},
      {"set_hotkey", {{"key", 165}}, vk + "command set_hotkey missing required key vk"},
      {"set_locale", Json::object(), loc + "command set_locale missing required key locale"},
      {"set_locale", {{"locale", 7}}, loc + "invalid type: integer `7`, expected a string"},
      {"set_locale", {{"locale", Json::array()}}, loc + "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    // A refused call still counts as taken, so the failure arrives as a Reply and not as nullopt.
    ASSERT_TRUE(r.has_value()) << c.cmd;
    EXPECT_FALSE(r->ok) << c.args.dump();
    EXPECT_EQ(r->error, c.error) << c.args.dump();
  }
  // After all the refusals, the live values are still the starting ones and no settings directory
  // exists.
  EXPECT_EQ(state().hotkey_vk.load(), 165u);
  EXPECT_EQ(call("get_locale")->value, "en");
  EXPECT_FALSE(fs::exists(root_ / "kalvora"));
}

TEST_F(CommandsTest, AFailedSaveStillChangesTheLiveValue) {
  // A regular file takes the place of the directory, so creating the directory fails whatever
  // permissions the test runs with.
  std::ofstream(root_ / "kalvora") << "not a directory";
  auto r = call("set_hotkey", {{"vk", 20}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r->error.rfind("create config dir: ", 0), 0u) << r->error;
  EXPECT_EQ(call("get_hotkey")->value["vk"], 20);

  r = call("set_locale", {{"locale", "ja"}});
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error.rfind("create config dir: ", 0), 0u) << r->error;
  EXPECT_EQ(call("get_locale")->value, "ja");
}

// The microphone and sounds settings: read back as set, written to the file
// only away from their defaults and beside the other two, refused like the
// others when their argument is wrong.
TEST_F(CommandsTest, MicrophoneAndSoundsSettingsTravelThroughTheFile) {
  EXPECT_EQ(call("get_microphone")->value, "");
  EXPECT_EQ(call("get_sounds")->value, true);
  // No sound server runs here: the list is empty, not an error.
  auto list = call("get_microphones");
  ASSERT_TRUE(list && list->ok);
  EXPECT_EQ(list->value, Json::array());

  ASSERT_TRUE(call("set_hotkey", {{"vk", 20}})->ok);
  // This snapshot holds only hotkey 20 and locale "en", since both new settings are at their
  // defaults. Later checks compare against it.
  const std::string before = file_text();
  // The quotes in the id check escaping: they must appear as \" in the file and come back
  // unescaped from get_microphone.
  auto r = call("set_microphone", {{"id", "alsa_input.usb-\"Yeti\""}});
  ASSERT_TRUE(r && r->ok) << r->error;
  EXPECT_TRUE(r->value.is_null());
  EXPECT_EQ(call("get_microphone")->value, "alsa_input.usb-\"Yeti\"");
  EXPECT_EQ(
      file_text(),
      "{\n  \"hotkey_vk\": 20,\n  \"locale\": \"en\",\n  \"microphone\": \"alsa_input.usb-\\\"Yeti\\\"\"\n}");
  ASSERT_TRUE(call("set_sounds", {{"on", false}})->ok);
  EXPECT_EQ(call("get_sounds")->value, false);
  EXPECT_FALSE(state().sounds.load());
  EXPECT_EQ(file_text(),
            "{\n  \"hotkey_vk\": 20,\n  \"locale\": \"en\",\n  \"microphone\": "
            "\"alsa_input.usb-\\\"Yeti\\\"\",\n  \"sounds\": false\n}");
  // The other setters keep both.
  ASSERT_TRUE(call("set_locale", {{"locale", "de"}})->ok);
  EXPECT_NE(file_text().find("\"sounds\": false"), std::string::npos);
  EXPECT_NE(file_text().find("\"microphone\": "), std::string::npos);

  // Back at their defaults, the file is as it was before them.
  ASSERT_TRUE(call("set_microphone", {{"id", ""}})->ok);
  ASSERT_TRUE(call("set_sounds", {{"on", true}})->ok);
  ASSERT_TRUE(call("set_locale", {{"locale", "en"}})->ok);
  // Byte equality shows that both keys are gone from the file, not merely written with their
  // default values.
  EXPECT_EQ(file_text(), before);

  const std::string id = "invalid args `id` for command `set_microphone`: ";
  const std::string on = "invalid args `on` for command `set_sounds`: ";
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  // Nothing is converted to a boolean: the string "false" and the number 0 are refused, as is
  // null.
  const Case cases[] = {
      {"set_microphone", Json::object(), id + "command set_microphone missing required key id"},
      {"set_microphone", {{"id", nullptr}}, id + "invalid type: null, expected a string"},
      {"set_microphone", {{"id", 3}}, id + "invalid type: integer `3`, expected a string"},
      {"set_microphone", {{"name", "mic"}}, id + "command set_microphone missing required key id"},
      {"set_sounds", Json::object(), on + "command set_sounds missing required key on"},
      {"set_sounds", {{"on", "false"}}, on + "invalid type: string \"false\", expected a boolean"},
      {"set_sounds", {{"on", 0}}, on + "invalid type: integer `0`, expected a boolean"},
      {"set_sounds", {{"on", nullptr}}, on + "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto refused = call(c.cmd, c.args);
    ASSERT_TRUE(refused.has_value()) << c.cmd;
    EXPECT_FALSE(refused->ok) << c.args.dump();
    EXPECT_EQ(refused->error, c.error) << c.args.dump();
  }
  EXPECT_EQ(call("get_microphone")->value, "");
  EXPECT_EQ(call("get_sounds")->value, true);
  EXPECT_EQ(file_text(), before);

  // A file that cannot be written still changes what this run uses.
  fs::remove_all(root_ / "kalvora");
  // The directory has to be removed first, because a file cannot be opened for writing under the
  // name of an existing directory.
  std::ofstream(root_ / "kalvora") << "not a directory";
  r = call("set_microphone", {{"id", "bluez_input.headset"}});
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error.rfind("create config dir: ", 0), 0u) << r->error;
  EXPECT_EQ(call("get_microphone")->value, "bluez_input.headset");
}

TEST(ShellSettings, WindowAndPolicyOfTheProgram) {
  auto s = kalvora::shell_settings();
  EXPECT_EQ(s.product_name, "Kalvora");
  EXPECT_EQ(s.version, "0.1.0");
  EXPECT_EQ(s.window.label, "main");
  EXPECT_EQ(s.window.title, "Kalvora");
  EXPECT_EQ(std::make_pair(s.window.width, s.window.height), std::make_pair(380, 460));
  EXPECT_EQ(std::make_pair(s.window.min_width, s.window.min_height), std::make_pair(320, 380));
  EXPECT_EQ(s.deep_link_schemes, std::vector<std::string>{"kalvora"});
  // The semicolon in the searched text ends the directive, so a second script source after 'self'
  // would make this fail.
  EXPECT_NE(s.csp.find("script-src 'self';"), std::string::npos);
  // The double-brace placeholders must still be unfilled in the settings. Only this part of the
  // endpoint is compared, so the host is not fixed by the test.
  EXPECT_NE(s.update_endpoint.find(
                "/api/update/check?current_version={{current_version}}&target={{target}}&arch={{arch}}"),
            std::string::npos);
  // Only the length of the key is checked, so a cut or padded key fails here but a different one
  // of equal length does not.
  EXPECT_EQ(s.update_pubkey.size(), 152u);
}

}  // namespace
