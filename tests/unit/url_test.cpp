/*
 * Pins how parse_url splits a text into URL components, what it says when it refuses one, and how
 * parse_form_urlencoded turns form text into pairs. The first tests walk tables of hand-written
 * answers, which also cover what the Node comparison cannot show: absent against empty parts, the
 * wording of errors and raw broken UTF-8. The last test sends two further tables to one Node
 * process as a single JSON request and matches the answers by position. It needs node on PATH;
 * when run_node gets no answer it records a failure and returns a null value, which stops that
 * test.
 */
#include "url.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kalvora {
namespace {

using namespace std::string_literals;
using Pairs = FormPairs;

struct FieldCase {
  std::string input;
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  // Absent when the URL names no port or the default of its scheme, so https with ":00443" expects
  // none but https with ":80" expects 80. Port 0 is a real value.
  std::optional<int> port;
  std::string path;
  bool opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(ParseUrl, Fields) {
  const std::vector<FieldCase> cases = {
      {"kalvora://cb?token=a", "kalvora", "", "", "cb", {}, "", false, "token=a", {}},
      // No slashes: an opaque path and no host at all.
      {"kalvora:token=x", "kalvora", "", "", {}, {}, "token=x", true, {}, {}},
      {"kalvora:///p/q", "kalvora", "", "", "", {}, "/p/q", false, {}, {}},
      {"kalvora://cb", "kalvora", "", "", "cb", {}, "", false, {}, {}},
      {"kalvora://cb?#", "kalvora", "", "", "cb", {}, "", false, "", ""},
      {"KALVORA://CB/", "kalvora", "", "", "CB", {}, "/", false, {}, {}},
      {"kalvora://u:p@h:0/x#f", "kalvora", "u", "p", "h", 0, "/x", false, {}, "f"},
      {"HTTP://Example.COM:80", "http", "", "", "example.com", {}, "/", false, {}, {}},
      {"https://h:00443/", "https", "", "", "h", {}, "/", false, {}, {}},
      {"https://h:80/", "https", "", "", "h", 80, "/", false, {}, {}},
      {"http://h:65535", "http", "", "", "h", 65535, "/", false, {}, {}},
      {"http://0x7f.1/", "http", "", "", "127.0.0.1", {}, "/", false, {}, {}},
      {"http://[0:0::1]:8/", "http", "", "", "[::1]", 8, "/", false, {}, {}},
      {"http://a:@h/", "http", "a", "", "h", {}, "/", false, {}, {}},
      {"http://:p@h/", "http", "", "p", "h", {}, "/", false, {}, {}},
      {"file:///C|/a/../..", "file", "", "", "", {}, "/C:/", false, {}, {}},
      // Node 20 reads the next three differently, against the standard: it drops
      // the empty segment that ".." leaves at the end of a non-special path, and
      // it keeps "x:y" as if it were a drive letter.
      {"kalvora:/..", "kalvora", "", "", {}, {}, "/", false, {}, {}},
      {"kalvora://h/..?q", "kalvora", "", "", "h", {}, "/", false, "q", {}},
      {"file:///x:y/..", "file", "", "", "", {}, "/", false, {}, {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // Has to be an ASSERT, since the lines below dereference the result. A refused row therefore
    // ends the test, and later rows do not run.
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->has_username(), !c.username.empty());
    EXPECT_EQ(url->has_password(), !c.password.empty());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port ? std::optional<int>(*url->port) : std::nullopt, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->opaque_path, c.opaque_path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(ParseUrl, FailureDescriptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"three plain words", "relative URL without a base"},
      {"", "relative URL without a base"},
      {" \t ", "relative URL without a base"},
      {"/path/only", "relative URL without a base"},
      {"1abc:x", "relative URL without a base"},
      {"ab c:x", "relative URL without a base"},
      {"kalvora", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://?token=x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"kalvora://u@", "empty host"},
      {"kalvora://:5/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"kalvora://h:-1/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"kalvora://[x]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://09/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://99999999999999999999999/", "invalid IPv4 address"},
      {"http://foo.0x10/", "invalid IPv4 address"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "invalid international domain name"},
      {"http://%C3%BC.example/", "invalid international domain name"},
      {"http://xn--bcher-kva.example/", "invalid international domain name"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a%zz/", "invalid domain character"},
      {"http://a\0b/"s, "invalid domain character"},
      {"http://a|b/", "invalid domain character"},
      {"kalvora://a b/", "invalid domain character"},
      {"kalvora://a^b/", "invalid domain character"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    // The href is evaluated only when the assertion fails, which is when the result holds a URL.
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), text);
  }
}

// The number of replacement characters matters. ED cannot be followed by A0, so ED A0 80 breaks at
// each byte and gives three; F0 9F 98 is a good start that lacks its last byte and gives one, with
// the "x" after it kept.
TEST(ParseUrl, InvalidUtf8InputReadsAsReplacementCharacters) {
  // One U+FFFD per broken sequence, as a browser decoding the same bytes would.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kalvora://cb/\xFF?\xC3#\xE2\x82", "kalvora://cb/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
      {"kalvora:\xED\xA0\x80", "kalvora:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"kalvora://h\xF0\x9F\x98x/", "kalvora://h%EF%BF%BDx/"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), href);
  }
  // The replacement character is itself non-ASCII, so under http the host is refused like any
  // international name, while the opaque kalvora host above takes it percent-encoded.
  auto host = parse_url("http://a\xFF.example/");
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error(), "invalid international domain name");
}

TEST(FormUrlencoded, Decoding) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Text is split before it is decoded, so "%26=%3D" is one pair of "&" and "=". Empty pieces
  // between "&" vanish, and only the first "=" of a piece divides it. "+" becomes a space but
  // "%2B" stays a plus: "+a+=+b%2B" gives " a " and " b+". An escape without two hex digits stays
  // as written, and a byte order mark is kept.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {}},
      {"&&&", {}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"a&=b&c=", {{"a", ""}, {"", "b"}, {"c", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"+a+=+b%2B", {{" a ", " b+"}}},
      {"%=%zz&%4=%41%", {{"%", "%zz"}, {"%4", "A%"}}},
      {"%26=%3D", {{"&", "="}}},
      {"t=%00x", {{"t", "\0x"s}}},
      {"e=%C3%A9&raw=\xC3\xA9", {{"e", "\xC3\xA9"}, {"raw", "\xC3\xA9"}}},
      {"t=%C3", {{"t", fffd}}},
      {"t=%ED%A0%80", {{"t", fffd + fffd + fffd}}},
      {"t=%F0%9F%98x", {{"t", fffd + "x"}}},
      {"t=%C0%AF", {{"t", fffd + fffd}}},
      {"t=%EF%BB%BFx", {{"t", "\xEF\xBB\xBFx"}}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse_form_urlencoded(input), expected);
  }
}

// ---------------------------------------------------------------------------
// The same inputs through Node's URL, which follows the WHATWG standard.

// URLs that both parsers must read alike. Hosts that need IDNA are left out
// (Node maps them, we refuse them; see FailureDescriptions), and so are the
// paths where Node 20 departs from the standard (see Fields).
const std::vector<std::string>& differential_urls() {
  // Static, so the reference handed out stays valid. Rows carry no expected result, but must be
  // valid UTF-8, because dump() throws on other bytes; broken raw bytes belong in
  // InvalidUtf8InputReadsAsReplacementCharacters. A row containing a NUL needs the s suffix. Some
  // rows differ by one detail: "1.2.3.4." may end in a dot, while "1.0x100.3" fails since 0x100 is
  // 256 and a part before the last holds one byte.
  static const std::vector<std::string> urls = {
      // The callback and its neighbours.
      "kalvora://callback?token=abc",
      "kalvora:token=x",
      "kalvora:?token=x",
      "kalvora://cb?token=a&token=b",
      "KALVORA://CB?token=x",
      "KaLvOrA:?token=x",
      "kalvora:///path/only?token=x#frag",
      "kalvora://?token=x",
      "kalvora://",
      "kalvora:",
      "kalvora://cb?",
      "kalvora://cb?#",
      "kalvora://cb#token=x",
      "kalvora://cb?error=access+denied&token=x",
      "kalvora://user:pa:ss@cb:99/x?token=y",
      "kalvora:\\\\cb\\x?token=x",
      "kalvora://cb?token=a b&c=%20d%20",
      "kalvora://cb?a='b'",
      "kalvoras://cb?token=x",
      "kalvora+dev:cb?token=x",
      // Stripping and removal of blanks and controls.
      "  kalvora://cb?token=x  ",
      "\t\nkalvora://c\tb?to\tken=a\nb\r\n",
      "\x01\x1F kalvora://cb?token=x \x7F\x00"s,
      "kalvora://cb?token=\x7F\x01",
      // Percent signs and plus signs in queries.
      "kalvora://cb?token=a+b&x=%2B",
      "kalvora://cb?token=%",
      "kalvora://cb?token=%zz&y=%4&z=%%41",
      "kalvora://cb?token=%C3%A9&e=\xC3\xA9",
      "kalvora://cb?token=%FF%FE&s=%ED%A0%80",
      "kalvora://cb?=x&&a&b=&c==d",
      "kalvora://cb?%74oken=x",
      // Opaque hosts.
      "kalvora://a b/",
      "kalvora://a%/x",
      "kalvora://a%zz\xC3\xA9/",
      "kalvora://a^b/",
      "kalvora://a|b/",
      "kalvora://[::1]:5/",
      "kalvora://[::1/",
      "kalvora://@/",
      "kalvora://h:/",
      "kalvora://h:65536/",
      "kalvora://h/a/../b/./c/%2e%2E/d",
      "kalvora:a #x",
      "web+demo:/.//not-a-host/",
      // Special schemes, ports and authorities.
      "http://example.com",
      "HTTPS://Example.COM:443/a?b=c#d",
      "http://example.com:80/",
      "http://example.com:0/",
      "http://example.com:65535/",
      "http://example.com:65536/",
      "http://example.com:08/",
      "http://example.com:8a/",
      "http://example.com:/",
      "ws://h:80/",
      "wss://h:443/",
      "ftp://h:21/",
      "http://:80/",
      "http://",
      "https://?token=x",
      "http:///x",
      "http:\\\\example.com\\a\\b",
      "http:example.com/",
      "http://user:pa:ss@host/",
      "http://a@b@c/",
      "http://user@/",
      "http://@h/",
      "http://us er:p\xC3\xA9@h/",
      // IPv4 in its number forms.
      "http://0x7f.1/",
      "http://0177.0.0.1/",
      "http://2130706433/",
      "http://4294967295/",
      "http://4294967296/",
      "http://1.2.3.4.5/",
      "http://1.2.3.4./",
      "http://256.0.0.1/",
      "http://09/",
      "http://0x/",
      "http://0X1.0x/",
      "http://foo.0x10/",
      "http://1.0x100.3/",
      "http://1..2/",
      "http://1.2.3.0x1000000/",
      "http://foo.bar.1a/",
      // IPv6.
      "http://[::1]/",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://[1:0:0:2:0:0:0:3]/",
      "http://[1:0:0:0:2:0:0:3]/",
      "http://[0:1:0:1:0:1:0:1]/",
      "http://[ABCD::EF]/",
      "http://[::ffff:192.168.0.1]/",
      "http://[::1.2.3.4x]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[:1]/",
      "http://[1:]/",
      "http://[::1]x/",
      "http://[1:2:3:4:5:6:1.2.3.4]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/",
      "http://[::01.2.3.4]/",
      "http://[::1.2.3]/",
      "http://[12345::]/",
      "http://[]/",
      // Domains.
      "http://a b/",
      "http://a%20b/",
      "http://%41.com/",
      "http://a%zz/",
      "http://EXAMPLE.com./",
      "http://a..b/",
      "http://xn--a/",
      "http://ex\0ample/"s,
      "http://a<b/",
      "http://a%7Cb/",
      // Paths, queries and fragments.
      "http://example.com/p a t h?q u e r y#f r a g",
      "http://example.com/\xC3\xA9?\xC3\xA9#\xC3\xA9",
      "https://example.com/?a='b'\"<>`",
      "http://example.com/%2e%2E/x",
      "http://example.com/a/b/../../..",
      "http://example.com/./.",
      "http://example.com/{}`^|\"<>#{}`",
      // File URLs.
      "file:///C:/x/../..",
      "file://C:/x",
      "file://localhost/etc/passwd",
      "file://host/share",
      "file:/x",
      "file:x",
      "file://host/C|/x",
      // Other schemes, and text that is no absolute URL.
      "mailto:someone@example.com",
      "data:text/plain,hello world",
      "javascript:alert(1)",
      "a+b-c.d:rest",
      "three plain words",
      "",
      "/relative/path",
      "1http://x/",
      "ht tp://x/",
  };
  return urls;
}

// Raw form texts for URLSearchParams. Node 20 garbles raw non-ASCII text that
// also holds both a valid escape and a stray '%' ("\xC3\xA9%41%" comes back as
// U+FFFD "A%"), so such texts are tested through URL queries only, which reach
// the form parser percent-encoded.
const std::vector<std::string>& differential_forms() {
  // These rows must be valid UTF-8 too; broken sequences are written as escapes. "%F4%90%80%80"
  // would lie above U+10FFFF, so it is no character, whereas "%F0%9F%98%80" is a whole one and
  // "%F0%9F%98" the same without its last byte.
  static const std::vector<std::string> forms = {
      "a=b&c=d",
      "",
      "&&",
      "a",
      "=",
      "a=b=c",
      "+a+=+b+",
      "%2B",
      "%",
      "%zz",
      "%4",
      "%C3%A9",
      "%C3",
      "%FF",
      "%ED%A0%80",
      "%F0%9F%98",
      "%F0%9F%98%80",
      "%E2%82x",
      "%EF%BB%BFa=b",
      "%F4%90%80%80",
      "%C0%AF",
      "\xC3\xA9=\xC3\xBC",
      "%26=%3D",
      "a=%00",
      "a=b&a=c&&=",
  };
  return forms;
}

// Runs the Node script over the given inputs and gives its JSON answer.
nlohmann::json run_node(const nlohmann::json& request) {
  gchar* node = g_find_program_in_path("node");
  if (node == nullptr) {
    // ASSERT macros need a function returning void, so failures are recorded here and the null
    // value makes the caller stop.
    ADD_FAILURE() << "node is not on PATH; it is a project dependency (scripts/setup installs it)";
    return nullptr;
  }
  const std::string script = std::string(KALVORA_SOURCE_DIR) + "/tests/unit/url_differential.mjs";
  const gchar* argv[] = {node, script.c_str(), nullptr};
  GError* error = nullptr;
  // Standard error is not piped, so Node's own messages appear in the test output.
  GSubprocess* proc = g_subprocess_newv(
      argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
      &error);
  // argv points into this string, so it can be freed only once the spawn call has returned.
  g_free(node);
  if (proc == nullptr) {
    ADD_FAILURE() << "spawn node: " << error->message;
    g_error_free(error);
    return nullptr;
  }
  gchar* out = nullptr;
  const std::string input = request.dump();
  const bool done = g_subprocess_communicate_utf8(proc, input.c_str(), nullptr, &out, nullptr, &error);
  // The exit status may be asked for only after the process has ended, which a successful
  // communicate call ensures; the && keeps that order.
  const bool succeeded = done && g_subprocess_get_successful(proc);
  g_object_unref(proc);
  // out stays null when communication fails, and a std::string must not be built from a null
  // pointer.
  std::string text = out != nullptr ? out : "";
  g_free(out);
  // Tested before the exit status because error is set only in this case; a failing script leaves
  // it null.
  if (!done) {
    ADD_FAILURE() << "talk to node: " << error->message;
    g_error_free(error);
    return nullptr;
  }
  if (!succeeded) {
    ADD_FAILURE() << "node failed (its standard error is above)";
    return nullptr;
  }
  return nlohmann::json::parse(text);
}

std::string search_of(const std::optional<std::string>& part, char mark) {
  return part && !part->empty() ? mark + *part : std::string();
}

TEST(UrlDifferential, AgreesWithNode) {
  const auto& urls = differential_urls();
  const auto& forms = differential_forms();
  ASSERT_GE(urls.size(), 60u);
  const nlohmann::json answer = run_node({{"urls", urls}, {"forms", forms}});
  ASSERT_TRUE(answer.is_object());
  // Answers are matched by index alone, so the counts must agree before the loops.
  ASSERT_EQ(answer["urls"].size(), urls.size());
  ASSERT_EQ(answer["forms"].size(), forms.size());

  int parsed_by_both = 0;
  int refused_by_both = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const nlohmann::json& theirs = answer["urls"][i];
    // Dumped as JSON so that tabs, line breaks and NULs in a row show up as escapes.
    SCOPED_TRACE(nlohmann::json(urls[i]).dump());
    auto ours = parse_url(urls[i]);
    // Once both sides agree here, testing ours alone is enough to tell which way the row went.
    ASSERT_EQ(ours.has_value(), theirs["ok"].get<bool>()) << (ours ? ours->href() : ours.error());
    if (!ours) {
      ++refused_by_both;
      continue;
    }
    ++parsed_by_both;
    EXPECT_EQ(ours->scheme + ":", theirs["protocol"]);
    EXPECT_EQ(ours->href(), theirs["href"]);
    EXPECT_EQ(ours->username, theirs["username"]);
    EXPECT_EQ(ours->password, theirs["password"]);
    // Node has no absent host, so absent and empty compare alike here; Fields tells them apart.
    EXPECT_EQ(ours->host.value_or(""), theirs["hostname"]);
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", theirs["port"]);
    EXPECT_EQ(ours->path, theirs["pathname"]);
    EXPECT_EQ(search_of(ours->query, '?'), theirs["search"]);
    EXPECT_EQ(search_of(ours->fragment, '#'), theirs["hash"]);
    EXPECT_EQ(nlohmann::json(parse_form_urlencoded(ours->query.value_or(""))), theirs["pairs"]);
  }
  // The table must keep exercising both outcomes.
  EXPECT_GE(parsed_by_both, 30);
  EXPECT_GE(refused_by_both, 20);

  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    // Form parsing has no failing outcome, so the pairs are compared directly, order and
    // duplicates included.
    EXPECT_EQ(nlohmann::json(parse_form_urlencoded(forms[i])), answer["forms"][i]);
  }
}

}  // namespace
}  // namespace kalvora
