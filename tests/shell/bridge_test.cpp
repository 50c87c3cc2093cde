/*
 * Tests the bridge between page messages and handlers: dispatch parses a message, checks the
 * caller's grants, routes it to the app handler or a plugin command and answers through a
 * callback, and reply_text renders the answer as the ok or err JSON the page gets. It also covers
 * wildcard matching, the page event script and the asset table, whose compressed streams are built
 * here with the Brotli encoder.
 */
#include "shell/bridge.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/window_framework.hpp"

namespace fennimo::shell {
namespace {

// Dispatches as the caller labelled main and expects exactly one answer, so a message answered
// twice or never fails the test even when the text matches.
std::string answer_to(const CommandRouter& router, std::string_view message) {
  std::string reply;
  int answers = 0;
  dispatch(router, message, Caller{"main", true}, [&](const Answer& a) {
    reply = reply_text(a);
    ++answers;
  });
  EXPECT_EQ(answers, 1);
  return reply;
}

// An empty message, text that is not JSON, JSON that is not an object, a missing cmd, a non-string
// cmd and array args each get the same fixed error.
TEST(Bridge, AnswersMalformedMessagesWithAnError) {
  CommandRouter router;
  for (const char* message :
       {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})"})
    EXPECT_EQ(answer_to(router, message), R"({"err":"malformed command message"})") << message;
}

TEST(Bridge, HandsArgumentsInTheirOrderAndMissingArgsAsAnEmptyObject) {
  CommandRouter router;
  std::vector<std::string> seen;
  router.app_handler = [&](std::string_view, const Json& args) -> std::optional<Answer> {
    seen.push_back(args.dump());
    return success(Json{{"z", 1}, {"a", nullptr}});
  };
  // The reply keeps the handler's key order, z before a, rather than sorting the keys.
  EXPECT_EQ(answer_to(router, R"({"cmd":"c","args":{"path":"/a","b":2}})"),
            R"({"ok":{"z":1,"a":null}})");
  EXPECT_EQ(answer_to(router, R"({"cmd":"c"})"), R"({"ok":{"z":1,"a":null}})");
  // The handler sees args with their keys in the order sent, and a message without args as an
  // empty object.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"path":"/a","b":2})", "{}"}));
}

TEST(Bridge, ErrorValuesReachThePageUnchanged) {
  CommandRouter router;
  router.app_handler = [](std::string_view, const Json&) -> std::optional<Answer> {
    return failure("所选路径不是有效目录");
  };
  EXPECT_EQ(answer_to(router, R"({"cmd":"set_folder","args":{"path":""}})"),
            R"({"err":"所选路径不是有效目录"})");
}

TEST(Bridge, AThrowingCommandStillAnswersOnce) {
  CommandRouter router;
  router.app_handler = [](std::string_view, const Json&) -> std::optional<Answer> {
    throw std::runtime_error("boom");
  };
  // The exception's message becomes the err value, and it is still the only answer.
  EXPECT_EQ(answer_to(router, R"({"cmd":"x"})"), R"({"err":"boom"})");
}

TEST(Bridge, ReplyTextReplacesInvalidUtf8) {
  // The stray 0xff byte becomes U+FFFD, encoded as EF BF BD, instead of failing the reply.
  EXPECT_EQ(reply_text(success(std::string("a\xff"))), "{\"ok\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(reply_text(success(nullptr)), R"({"ok":null})");
}

TEST(Bridge, PluginCommandsGetTheirNameAndScope) {
  CommandRouter router;
  router.permissions.allowed["plugin:opener|open_url"] = {Grant{true, "main"}};
  router.permissions.global_scopes["opener"] = Json{{"allow", Json::array()}};
  std::string name, scope;
  router.plugin_commands["plugin:opener|open_url"] = [&](const Invocation& call,
                                                         const Respond& respond) {
    name = call.command;
    scope = call.scope ? call.scope->dump() : "none";
    respond(success(true));
  };
  EXPECT_EQ(answer_to(router, R"({"cmd":"plugin:opener|open_url","args":{}})"), R"({"ok":true})");
  EXPECT_EQ(name, "open_url");
  // The handler gets the command name after the bar, and the global scope stored under the plugin
  // name.
  EXPECT_EQ(scope, R"({"allow":[]})");
}

TEST(Bridge, GrantedButUnknownPluginCommandIsNotFound) {
  CommandRouter router;
  router.permissions.allowed["plugin:tray|new"] = {Grant{true, "main"}};
  // A grant alone is not enough: with no handler registered, the error names the full command.
  EXPECT_EQ(answer_to(router, R"({"cmd":"plugin:tray|new"})"),
            R"({"err":"Command plugin:tray|new not found"})");
}

TEST(Wildcard, MatchesStarsAsAnyRun) {
  EXPECT_TRUE(wildcard_match("main", "main"));
  EXPECT_FALSE(wildcard_match("main", "main2"));
  EXPECT_FALSE(wildcard_match("main", "mai"));
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_TRUE(wildcard_match("https://*", "https://"));
  // The star must run past the first b to match XbYb, and without the final c the same pattern
  // fails.
  EXPECT_TRUE(wildcard_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(wildcard_match("a*b*c", "aXbYbZ"));
  EXPECT_FALSE(wildcard_match("http://*", "https://x"));
}

TEST(EventScript, CallsThePageHookOnlyWhenItExists) {
  // The guard keeps a page without the hook from throwing; the quote is escaped while U+2028
  // passes through raw, and the payload keys keep their order.
  EXPECT_EQ(event_script("log://log", Json{{"message", "a\"b\u2028"}, {"level", 3}}),
            "window.__FENNIMO_EVENT__ && window.__FENNIMO_EVENT__(\"log://log\", "
            "{\"message\":\"a\\\"b\u2028\",\"level\":3})");
}

std::string compress(std::string_view bytes) {
  // Compresses at quality 5 into a buffer of the encoder's worst-case bound plus slack; size then
  // holds the bytes actually written, and the string is cut to that length.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Assets, FindsByKeyAndDecompressesTheStream) {
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::string html = compress("<!doctype html>"), js = compress(big);
  const Asset entries[] = {{"/assets/a.js", "text/javascript", bytes_of(js)},
                           {"/index.html", "text/html", bytes_of(html)}};
  const AssetTable table{entries, "'sha256-x'"};
  // Both / and the empty path resolve to /index.html, while other lookups are exact and
  // case-sensitive.
  ASSERT_TRUE(find_asset(table, "/"));
  EXPECT_EQ(find_asset(table, "/")->key, "/index.html");
  EXPECT_EQ(find_asset(table, "")->key, "/index.html");
  EXPECT_FALSE(find_asset(table, "/missing.png"));
  EXPECT_FALSE(find_asset(table, "/INDEX.HTML"));
  EXPECT_EQ(decompress(find_asset(table, "/index.html")->compressed).value(), "<!doctype html>");
  EXPECT_EQ(decompress(find_asset(table, "/assets/a.js")->compressed).value(), big);
}

TEST(Assets, RefusesBrokenStreams) {
  const std::string good = compress("some page text that is long enough");
  const std::string cut = good.substr(0, good.size() / 2);
  // A stream cut in half and four 0xff bytes both give no result, rather than partial text.
  EXPECT_FALSE(decompress(bytes_of(cut)));
  EXPECT_FALSE(decompress(bytes_of(std::string("\xff\xff\xff\xff", 4))));
}

}  // namespace
}  // namespace fennimo::shell
