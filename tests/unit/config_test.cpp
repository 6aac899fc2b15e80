/*
 * Checks how a settings record goes between memory, JSON text and a file on disk. Tables of texts
 * and records drive parse_config and render_config, while the fixture points XDG_CONFIG_HOME at a
 * fresh temporary directory so that load, save and config_path work on real files there. The
 * contract running through the tests is that a text is accepted whole or replaced by defaults
 * whole, and that a save gives the exact expected bytes or a named error. The environment is state
 * of the whole process, so the fixture's guards record it before a test changes it and put it back
 * afterwards.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;
using kalvora::Config;

namespace {

// Restores one environment variable when it goes out of scope.
class EnvGuard {
 public:
  // Copies the value at once, since the pointer from getenv may stop being valid when the variable
  // is set again. The guard must therefore be built before the first setenv it is meant to undo.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) old_ = value;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept without a copy, so the name must outlive the guard; the string literals
  // passed by the fixture do.
  const char* name_;
  // Empty means the variable was unset, which is not the same as set to an empty string: the
  // destructor unsets in the first case and sets "" in the second.
  std::optional<std::string> old_;
};

// Each test gets a fresh configuration directory of its own.
class ConfigTest : public ::testing::Test {
 protected:
  // Runs after the guards among the members are constructed, so the old environment is already
  // saved when XDG_CONFIG_HOME is replaced here. A fatal failure in this method makes GoogleTest
  // skip the test body.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real directory name after the call.
    std::string pattern = (fs::temp_directory_path() / "kalvora-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }

  // Cleanup reports through the error code instead of throwing, so a directory that cannot be
  // removed does not turn a passed test into a failed one.
  void TearDown() override {
    std::error_code ec;
    // Tests may leave read-only entries behind; make them removable.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it); it.increment(ec)) {
      // The iterator opens a directory on the increment that follows, so adding the owner's rights
      // here comes in time to descend into a directory that was closed to its owner.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  // Names the directory without creating it. Tests that need it to exist go through write_file or
  // create it themselves, which lets others check what load and save do when it is missing.
  fs::path dir() const { return root_ / "kalvora"; }
  fs::path file() const { return dir() / "config.json"; }

  // Returns void because ASSERT_TRUE leaves the function with a plain return. Such a failure ends
  // this helper but not the calling test, which goes on with whatever is on disk. The stream
  // closes on return, before the caller reads the file.
  void write_file(const std::string& bytes) const {
    fs::create_directories(dir());
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good());
  }

  // A file that cannot be opened reads as an empty string, so a comparison with non-empty expected
  // bytes also shows that the file exists.
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // As members, the two guards live from before SetUp until after TearDown, so a test may change
  // either variable freely and even stop early on an ASSERT without affecting the next one.
  EnvGuard xdg_{"XDG_CONFIG_HOME"};
  EnvGuard home_{"HOME"};
  fs::path root_;
};

// A record with the later settings at their defaults unless given.
Config cfg(std::uint32_t key, std::string locale, std::string microphone = "", bool sounds = true) {
  // The values are matched to the fields by position, so changing the order of the fields in
  // Config would need a change here too.
  return Config{key, std::move(locale), std::move(microphone), sounds};
}

// Builds the expected file text when microphone and sounds are at their defaults. The locale must
// come already quoted and escaped, so that the escaping under test is spelled out by each case:
// 170 with "de" in quotes gives an opening brace, two lines indented by two spaces and a closing
// brace with no line feed after it.
std::string written(std::uint32_t key, const std::string& json_locale) {
  return "{\n  \"hotkey_vk\": " + std::to_string(key) + ",\n  \"locale\": " + json_locale + "\n}";
}

// One input text and what parsing it must give. The name goes into the failure trace, as many of
// the texts differ by a single character.
struct ReadCase {
  std::string name;
  std::string text;
  std::optional<Config> expected;  // nothing: the text is invalid
};

// Settings come either as an object, matched by key name, or as an array, matched by position with
// the key code first and the locale second. What is left out takes its default, so [7] gives key
// code 7 with locale "en". The array has no place for microphone or sounds, hence a third element
// is refused.
std::vector<ReadCase> read_cases() {
  // An unknown key holding 10000 nested arrays, followed by a key that counts. Expecting key code
  // 4 shows both that the depth is tolerated and that reading goes on properly after the skipped
  // value.
  std::string deep = R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + R"(,"hotkey_vk":4})";
  return {
      // Accepted shapes.
      {"empty object", "{}", Config{}},
      {"locale only", R"({"locale":"de"})", cfg(165, "de")},
      {"both keys", R"({"hotkey_vk":162,"locale":"fr"})", cfg(162, "fr")},
      {"keys in either order", R"({"locale":"fr","hotkey_vk":162})", cfg(162, "fr")},
      {"array form", R"([162,"fr"])", cfg(162, "fr")},
      {"empty array", "[]", Config{}},
      {"array with key code only", "[7]", cfg(7, "en")},
      {"white space around and inside", " \t\r\n{ \"hotkey_vk\" : 0 }\r\n\t ", cfg(0, "en")},
      {"largest key code", R"({"hotkey_vk":4294967295})", cfg(4294967295u, "en")},
      {"written form", written(170, R"("de")"), cfg(170, "de")},
      {"unknown key", R"({"extra":1,"hotkey_vk":5})", cfg(5, "en")},
      {"unknown keys of every kind",
       R"({"a":null,"b":true,"c":-1.5e3,"d":-7,"e":"x","f":[1,[2]],"g":{"h":{"hotkey_vk":"no"}},"locale":"it"})",
       cfg(165, "it")},
      {"duplicates inside a skipped value", R"({"x":{"k":1,"k":2},"hotkey_vk":3})", cfg(3, "en")},
      {"deeply nested skipped value", deep, cfg(4, "en")},
      {"keys compared after unescaping", R"({"hotkey\u005fvk":5,"loc\u0061le":"pl"})", cfg(5, "pl")},
      {"keys are case-sensitive", R"({"Locale":"de","HOTKEY_VK":1})", Config{}},
      {"escaped locale", R"({"locale":"a\"b\\c\/\u00e9\ud83d\ude00\n"})",
       cfg(165, "a\"b\\c/\u00e9\U0001F600\n")},
      {"raw UTF-8 locale", "{\"locale\":\"\u65e5\u672c\u8a9e\"}", cfg(165, "\u65e5\u672c\u8a9e")},
      {"empty locale", R"({"locale":""})", cfg(165, "")},
      {"microphone chosen", R"({"microphone":"alsa_input.usb-Mic"})", cfg(165, "en", "alsa_input.usb-Mic")},
      {"microphone empty is the default", R"({"microphone":""})", Config{}},
      {"sounds off", R"({"sounds":false})", cfg(165, "en", "", false)},
      {"sounds on written out", R"({"sounds":true})", Config{}},
      {"every key", R"({"sounds":false,"microphone":"m","locale":"de","hotkey_vk":1})",
       cfg(1, "de", "m", false)},

      // Not JSON, or not all of it.
      {"empty file", "", std::nullopt},
      {"only white space", " \n ", std::nullopt},
      {"truncated object", R"({"hotkey_vk":170,"locale":"de")", std::nullopt},
      {"truncated string", R"({"hotkey_vk":170,"locale":"d)", std::nullopt},
      {"trailing comma in object", R"({"locale":"de",})", std::nullopt},
      {"trailing comma in array", R"([170,])", std::nullopt},
      {"single quotes", R"({'locale':'de'})", std::nullopt},
      {"line comment", R"({"locale":"de"} // mine)", std::nullopt},
      {"block comment", R"(/* mine */{"locale":"de"})", std::nullopt},
      {"text after the value", R"({"locale":"de"} x)", std::nullopt},
      {"second value", R"({"locale":"de"}{})", std::nullopt},
      {"extra closing bracket", R"([170,"de"]])", std::nullopt},
      {"comma after the value", R"({"locale":"de"},)", std::nullopt},
      {"NUL byte after the value", R"({"locale":"de"})"s + '\0' + "junk", std::nullopt},
      {"NUL byte alone after the value", R"({"locale":"de"})"s + '\0', std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"locale\":\"de\"}", std::nullopt},
      {"top-level number", "170", std::nullopt},
      {"top-level string", R"("de")", std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"top-level true", "true", std::nullopt},

      // Wrong key code.
      {"key code as string", R"({"hotkey_vk":"165","locale":"de"})", std::nullopt},
      {"key code with fraction", R"({"hotkey_vk":170.0,"locale":"de"})", std::nullopt},
      {"key code with fraction part", R"({"hotkey_vk":170.5,"locale":"de"})", std::nullopt},
      {"key code zero with fraction", R"({"hotkey_vk":0.0,"locale":"de"})", std::nullopt},
      {"key code with exponent", R"({"hotkey_vk":1e2,"locale":"de"})", std::nullopt},
      {"key code with upper-case exponent", R"({"hotkey_vk":1E2,"locale":"de"})", std::nullopt},
      {"key code with zero exponent", R"({"hotkey_vk":170e0,"locale":"de"})", std::nullopt},
      {"negative key code", R"({"hotkey_vk":-1,"locale":"de"})", std::nullopt},
      {"negative zero key code", R"({"hotkey_vk":-0,"locale":"de"})", std::nullopt},
      {"key code above 32 bits", R"({"hotkey_vk":4294967296,"locale":"de"})", std::nullopt},
      {"key code at 64-bit limit", R"({"hotkey_vk":18446744073709551615,"locale":"de"})", std::nullopt},
      {"key code above 64 bits", R"({"hotkey_vk":18446744073709551616,"locale":"de"})", std::nullopt},
      {"key code with leading zero", R"({"hotkey_vk":0170,"locale":"de"})", std::nullopt},
      {"key code with plus sign", R"({"hotkey_vk":+170,"locale":"de"})", std::nullopt},
      {"key code in hex", R"({"hotkey_vk":0x10,"locale":"de"})", std::nullopt},
      {"key code NaN", R"({"hotkey_vk":NaN,"locale":"de"})", std::nullopt},
      {"key code null", R"({"hotkey_vk":null,"locale":"de"})", std::nullopt},
      {"key code boolean", R"({"hotkey_vk":true,"locale":"de"})", std::nullopt},
      {"key code array", R"({"hotkey_vk":[170],"locale":"de"})", std::nullopt},
      {"key code object", R"({"hotkey_vk":{},"locale":"de"})", std::nullopt},

      // Wrong locale.
      {"locale as number", R"({"hotkey_vk":170,"locale":5})", std::nullopt},
      {"locale null", R"({"hotkey_vk":170,"locale":null})", std::nullopt},
      {"locale boolean", R"({"hotkey_vk":170,"locale":false})", std::nullopt},
      {"locale array", R"({"hotkey_vk":170,"locale":["de"]})", std::nullopt},
      {"locale object", R"({"hotkey_vk":170,"locale":{"x":"de"}})", std::nullopt},

      // Wrong microphone or sounds: refused like the other keys.
      {"microphone as number", R"({"microphone":3,"locale":"de"})", std::nullopt},
      {"microphone null", R"({"microphone":null,"locale":"de"})", std::nullopt},
      {"microphone array", R"({"microphone":["m"],"locale":"de"})", std::nullopt},
      {"microphone not UTF-8", "{\"microphone\":\"m\xFF\",\"locale\":\"de\"}", std::nullopt},
      {"sounds as string", R"({"sounds":"false","locale":"de"})", std::nullopt},
      {"sounds as number", R"({"sounds":0,"locale":"de"})", std::nullopt},
      {"sounds null", R"({"sounds":null,"locale":"de"})", std::nullopt},
      {"sounds object", R"({"sounds":{},"locale":"de"})", std::nullopt},
      {"microphone twice", R"({"microphone":"a","microphone":"b"})", std::nullopt},
      {"sounds twice", R"({"sounds":false,"sounds":false})", std::nullopt},
      {"boolean in the array form", R"([true,"de"])", std::nullopt},
      {"array with a third element for the new keys", R"([170,"de","m"])", std::nullopt},

      // Keys given twice.
      {"locale twice", R"({"locale":"de","locale":"fr"})", std::nullopt},
      {"key code twice with one value", R"({"hotkey_vk":170,"hotkey_vk":170})", std::nullopt},
      {"unknown key twice", R"({"x":1,"x":1,"locale":"de"})", std::nullopt},
      {"locale twice, once escaped", R"({"locale":"de","loc\u0061le":"de"})", std::nullopt},

      // Wrong arrays.
      {"three elements", R"([170,"de",1])", std::nullopt},
      {"locale first", R"(["de"])", std::nullopt},
      {"number as second element", R"([170,5])", std::nullopt},
      {"null as first element", R"([null,"de"])", std::nullopt},
      {"nested array element", R"([[170],"de"])", std::nullopt},
      {"negative first element", R"([-1,"de"])", std::nullopt},
      {"fraction as first element", R"([170.0,"de"])", std::nullopt},

      // Not UTF-8, or not valid text inside strings.
      {"invalid byte in locale", "{\"hotkey_vk\":170,\"locale\":\"d\xFF\"}", std::nullopt},
      {"overlong encoding", "{\"hotkey_vk\":170,\"locale\":\"\xC0\xAF\"}", std::nullopt},
      {"encoded surrogate", "{\"hotkey_vk\":170,\"locale\":\"\xED\xA0\x80\"}", std::nullopt},
      {"cut multi-byte sequence", "{\"hotkey_vk\":170,\"locale\":\"d\xC3\"}", std::nullopt},
      {"code point above U+10FFFF", "{\"hotkey_vk\":170,\"locale\":\"\xF4\x90\x80\x80\"}", std::nullopt},
      {"invalid byte in skipped value", "{\"x\":\"\xFF\",\"locale\":\"de\"}", std::nullopt},
      {"invalid byte in skipped key", "{\"\xFF\":1,\"locale\":\"de\"}", std::nullopt},
      {"invalid byte after the value", "{\"locale\":\"de\"}\xFF", std::nullopt},
      {"invalid byte before the value", "\xFF{\"locale\":\"de\"}", std::nullopt},
      {"lone surrogate escape", R"({"hotkey_vk":170,"locale":"\ud800"})", std::nullopt},
      {"lone surrogate in skipped value", R"({"x":"\udc00","locale":"de"})", std::nullopt},
      {"raw line feed in string", "{\"hotkey_vk\":170,\"locale\":\"d\ne\"}", std::nullopt},
      {"raw tab in string", "{\"hotkey_vk\":170,\"locale\":\"d\te\"}", std::nullopt},
      {"unknown escape", R"({"hotkey_vk":170,"locale":"\x"})", std::nullopt},
  };
}

// Runs each text through both entry points, since they report a bad one differently: for the text
// 170, parse_config gives nothing while load gives the default record.
TEST_F(ConfigTest, ReadsOnlyTheTwoShapesAndGivesDefaultsForBothOtherwise) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kalvora::parse_config(c.text), c.expected);
    write_file(c.text);
    // Nothing from a refused text may leak through. With key code 170 and the number 5 as locale,
    // the loaded key code is 165, not the 170 that was valid on its own.
    EXPECT_EQ(kalvora::load(), c.expected.value_or(Config{}));
  }
}

TEST_F(ConfigTest, MissingOrUnreadableFileGivesDefaultsAndCreatesNothing) {
  // Spells the default values out instead of comparing with Config{}, so a change of the defaults
  // themselves is noticed here.
  EXPECT_EQ(kalvora::load(), (cfg(165, "en")));
  EXPECT_FALSE(fs::exists(dir()));

  // A directory where the file should be cannot be read.
  fs::create_directories(file());
  // Here the path exists but cannot be read as a file, a different failure from the missing file
  // above with the same result.
  EXPECT_EQ(kalvora::load(), Config{});
}

TEST_F(ConfigTest, LoadLeavesADamagedFileAsItIs) {
  // Valid up to the missing closing brace, so the user's values are still legible in it and would
  // be lost if load wrote defaults back.
  const std::string damaged = "{\"hotkey_vk\": 170, \"locale\": \"de\"";
  write_file(damaged);
  EXPECT_EQ(kalvora::load(), Config{});
  EXPECT_EQ(read_file(), damaged);
  // One entry in the directory means that load put no backup or other file next to the damaged
  // one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// Works on strings alone and so needs neither the fixture nor its directory. Comparing whole texts
// fixes key order, indentation, escapes and the absence of a final line feed.
TEST(RenderConfig, WritesTheExactBytes) {
  struct Case {
    std::string name;
    Config config;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"defaults", Config{}, "{\n  \"hotkey_vk\": 165,\n  \"locale\": \"en\"\n}"},
      {"zero and empty", cfg(0, ""), written(0, R"("")")},
      {"largest key code", cfg(4294967295u, "pt-BR"), written(4294967295u, R"("pt-BR")")},
      {"quotation mark and backslash", cfg(1, "a\"b\\c"), written(1, R"("a\"b\\c")")},
      {"short escapes", cfg(1, "\b\f\n\r\t"), written(1, R"("\b\f\n\r\t")")},
      {"other control characters in lower-case hex", cfg(1, "\x01\x1f\x0b"s + '\0'),
       written(1, R"("\u0001\u001f\u000b\u0000")")},
      {"DEL is not escaped", cfg(1, "\x7f"), written(1, "\"\x7f\"")},
      {"slash is not escaped", cfg(1, "a/b"), written(1, R"("a/b")")},
      {"non-ASCII as UTF-8", cfg(1, "Fran\u00e7ais \u65e5\u672c \U0001F600 \u2028"),
       written(1, "\"Fran\u00e7ais \u65e5\u672c \U0001F600 \u2028\"")},
      // The two later keys appear only away from their defaults, after the
      // first two, so a file of someone who never changed them stays as it was.
      {"microphone chosen", cfg(165, "en", "alsa_input.pci-0000_00_1f.3.analog-stereo"),
       "{\n  \"hotkey_vk\": 165,\n  \"locale\": \"en\",\n  \"microphone\": "
       "\"alsa_input.pci-0000_00_1f.3.analog-stereo\"\n}"},
      {"sounds off", cfg(165, "en", "", false),
       "{\n  \"hotkey_vk\": 165,\n  \"locale\": \"en\",\n  \"sounds\": false\n}"},
      {"both", cfg(2, "de", "a\"b", false),
       "{\n  \"hotkey_vk\": 2,\n  \"locale\": \"de\",\n  \"microphone\": \"a\\\"b\",\n  \"sounds\": "
       "false\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kalvora::Result<std::string> text = kalvora::render_config(c.config);
    // Must stop the test on failure, because the next line takes the value, which exists only on
    // success.
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(text.value(), c.bytes);
  }
}

// Records chosen to strain the way through the file: both ends of the key code's range, quotes and
// backslashes, control characters with an embedded NUL, text beyond ASCII, and the later settings
// together and apart. The list is built on the first call and lives until the program ends, so the
// returned reference stays valid.
const std::vector<Config>& round_trip_configs() {
  static const std::vector<Config> configs = {
      Config{},
      cfg(0, ""),
      cfg(4294967295u, "zh-TW"),
      cfg(162, "say \"hi\" \\ back\\"),
      cfg(7, "\b\f\n\r\t\x01\x1f\x7f"s + '\0' + "end"),
      cfg(8, "\u00fc\u00df \u65e5\u672c\u8a9e \U0001F600"),
      cfg(9, "fr", "bluez_input.00:11:22:33:44:55.0 \u00e9", false),
      cfg(10, "fr", "", false),
      cfg(11, "fr", "m", true),
  };
  return configs;
}

// Ties the functions together: save must write just what render_config returns, and both load and
// parse_config must turn those bytes back into an equal record.
TEST_F(ConfigTest, SavedSettingsLoadBackUnchanged) {
  for (const Config& config : round_trip_configs()) {
    SCOPED_TRACE(config.locale);
    // Fatal on purpose: the file is shared by all rounds of the loop, so after a failed save the
    // checks below would read the previous record.
    ASSERT_TRUE(kalvora::save(config).has_value());
    EXPECT_EQ(read_file(), kalvora::render_config(config).value());
    EXPECT_EQ(kalvora::load(), config);
    EXPECT_EQ(kalvora::parse_config(read_file()), config);
  }
}

TEST_F(ConfigTest, SaveRewritesTheSameFileWholly) {
  // The old text is 515 bytes long and the new one 38, so a write that did not shorten the file
  // would leave a visible tail.
  write_file(std::string(500, ' ') + R"({"hotkey_vk":1})");
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(kalvora::save(cfg(9, "nl")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Truncated, not overwritten at the front only; and the same inode, so no
  // temporary file was renamed over it.
  EXPECT_EQ(read_file(), written(9, R"("nl")"));
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// A file as the program wrote it before the microphone and sounds settings
// existed comes back byte for byte, and one with them set goes back to the
// old bytes once both are at their defaults again.
TEST_F(ConfigTest, AFileOfBeforeTheNewSettingsIsRewrittenByteForByte) {
  // Holds just the two older keys, so the load that follows fills microphone and sounds with
  // defaults, which the save then leaves out.
  const std::string old = written(170, R"("de")");
  write_file(old);
  Config config = kalvora::load();
  ASSERT_TRUE(kalvora::save(config).has_value());
  EXPECT_EQ(read_file(), old);

  config.microphone = "alsa_input.usb";
  config.sounds = false;
  ASSERT_TRUE(kalvora::save(config).has_value());
  // Shows that the settings really reached the file. Without this, the last comparison would also
  // hold if the save in between had changed nothing.
  EXPECT_NE(read_file(), old);
  EXPECT_EQ(kalvora::load(), config);
  config.microphone = "";
  config.sounds = true;
  ASSERT_TRUE(kalvora::save(config).has_value());
  EXPECT_EQ(read_file(), old);
}

// Config has no place for a key it does not know, so "window" is accepted when loading but is gone
// from the record that gets saved.
TEST_F(ConfigTest, ExtraKeyIsDroppedByTheNextSave) {
  write_file(R"({"hotkey_vk":162,"locale":"fr","window":{"w":3}})");
  Config config = kalvora::load();
  EXPECT_EQ(config, (cfg(162, "fr")));
  ASSERT_TRUE(kalvora::save(config).has_value());
  EXPECT_EQ(read_file(), written(162, R"("fr")"));
}

// The text lacks its closing brace, so its key code 170 is refused together with the rest and load
// gives 165. Saving after a change of locale makes that default permanent in the file.
TEST_F(ConfigTest, ChangingTheLanguageOfADamagedFileWritesTheDefaultKey) {
  write_file(R"({"hotkey_vk":170,"locale":"fr")");
  // What set_locale does: load, replace its own field, save.
  Config config = kalvora::load();
  config.locale = "de";
  ASSERT_TRUE(kalvora::save(config).has_value());
  EXPECT_EQ(read_file(), written(165, R"("de")"));
}

TEST_F(ConfigTest, SaveCreatesEveryMissingDirectoryWithUmaskedModes) {
  // Neither "a" nor "b" exists yet, so the save has to create three levels, counting its own
  // directory.
  fs::path base = root_ / "a" / "b";
  ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
  // The mask belongs to the whole process, so it is put back straight after the save and before
  // the first ASSERT, which could leave the test early and pass the mask on to later ones.
  mode_t old_mask = ::umask(027);
  kalvora::Result<void> result = kalvora::save(cfg(3, "sv"));
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value()) << result.error();

  // Built by hand because file() still starts from root_, while XDG_CONFIG_HOME now points two
  // levels deeper.
  fs::path path = base / "kalvora" / "config.json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            written(3, R"("sv")"));
  for (const fs::path& d : {root_ / "a", base, base / "kalvora"}) {
    SCOPED_TRACE(d.string());
    // A mask of 027 takes the group's write right and all rights of others away: 0777 becomes 0750
    // for directories, and 0666 becomes 0640 for the file checked below.
    EXPECT_EQ(fs::status(d).permissions(), static_cast<fs::perms>(0750));
  }
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0640));
}

// A directory that is already there must not count as a failure to create it.
TEST_F(ConfigTest, SaveIntoAnExistingDirectorySucceeds) {
  fs::create_directories(dir());
  EXPECT_TRUE(kalvora::save(Config{}).has_value());
  EXPECT_EQ(read_file(), written(165, R"("en")"));
}

// Each error starts with the step that failed and ends with the system's text for the cause, so
// the cases tell a failure to create the directory from a failure to write the file.
TEST_F(ConfigTest, SaveReportsTheFailingStep) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kalvora is a regular file", [](const fs::path& root) { std::ofstream(root / "kalvora") << "x"; },
       "create config dir: Not a directory"},
      {"an ancestor is a regular file",
       [](const fs::path& root) {
         std::ofstream(root / "plain") << "x";
         ::setenv("XDG_CONFIG_HOME", (root / "plain" / "sub").c_str(), 1);
       },
       "create config dir: Not a directory"},
      {"config.json is a directory",
       [](const fs::path& root) { fs::create_directories(root / "kalvora" / "config.json"); },
       "write config: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before: the path may now be a regular file or a whole tree, and remove_all
    // handles both. The variable is reset as well, because one case points it below a regular
    // file.
    fs::remove_all(dir());
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    c.prepare(root_);
    kalvora::Result<void> result = kalvora::save(Config{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ConfigTest, SaveReportsAReadOnlyFile) {
  // Permission bits do not stop root from writing, so the save would succeed and the test would
  // fail for a reason unrelated to the code.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  write_file("{}");
  fs::permissions(file(), static_cast<fs::perms>(0444));
  kalvora::Result<void> result = kalvora::save(Config{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "write config: Permission denied");
  // The old content must survive, so the refusal has to come before anything is cut off or
  // written.
  EXPECT_EQ(read_file(), "{}");
}

// The record must be turned into text before the file is opened for writing. In the other order, a
// locale that cannot be serialized would leave an emptied file behind.
TEST_F(ConfigTest, LocaleThatIsNotUtf8IsRefusedBeforeTheFileIsTouched) {
  struct Case {
    std::string locale;
    std::string error;
  };
  // The index is that of the byte at which decoding fails, not of the start of the sequence. 0xED
  // is a valid first byte, but 0xA0 may not follow it, so index 1 is reported; 0xC0 can begin no
  // sequence, so index 0. A text that ends inside a sequence gets the other message, without an
  // index.
  const std::vector<Case> cases = {
      {"d\xFF", "serialize: invalid UTF-8 byte at index 1: 0xFF"},
      {"\xC0\xAF", "serialize: invalid UTF-8 byte at index 0: 0xC0"},
      {"\xED\xA0\x80", "serialize: invalid UTF-8 byte at index 1: 0xA0"},
      {"de\xC3", "serialize: incomplete UTF-8 string; last byte: 0xC3"},
  };
  write_file(written(170, R"("fr")"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    kalvora::Result<void> result = kalvora::save(cfg(1, c.locale));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_file(), written(170, R"("fr")"));
  }
}

TEST_F(ConfigTest, PathFollowsTheXdgRules) {
  std::string passwd_home;
  // The home directory from the user database, needed for the last case. It stays empty when there
  // is no entry for this user.
  if (passwd* entry = ::getpwuid(::getuid())) passwd_home = entry->pw_dir;
  struct Case {
    std::string name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  // An absent value means the variable is unset and "" means it is set but empty; the two are
  // separate inputs that must lead to the same path.
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME", "/etc/xdg-user", "/home/u", "/etc/xdg-user/kalvora/config.json"},
      {"relative XDG_CONFIG_HOME is ignored", "rel/conf", "/home/u", "/home/u/.config/kalvora/config.json"},
      {"empty XDG_CONFIG_HOME is ignored", "", "/home/u", "/home/u/.config/kalvora/config.json"},
      {"unset XDG_CONFIG_HOME", std::nullopt, "/home/u", "/home/u/.config/kalvora/config.json"},
      {"no HOME uses the passwd entry", std::nullopt, std::nullopt,
       (fs::path(passwd_home) / ".config/kalvora/config.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // Without HOME and without a home directory in the user database there is no path to expect,
    // so the case is passed over.
    if (!c.home && passwd_home.empty()) continue;
    EXPECT_EQ(kalvora::config_path(), fs::path(c.expected));
  }
}

}  // namespace
