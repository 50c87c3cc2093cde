/*
 * Checks the HTTP routing layer in two parts: percent_decode on its own, and route_request run
 * against the six-route table that table() builds. The tests look at which route takes a method
 * and target, what parameter it receives, and which status the layer answers by itself. routed()
 * folds both outcomes of route_request into one string, so table-driven cases can compare a route
 * pattern and a status number in the same column.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace fennimo::http {
namespace {

// The shapes of the interface's table: plain paths, a POST path and two parameter paths.
Router table() {
  // No test ever calls a handler, only route lookup, so every route shares one handler that would
  // answer 500.
  const auto unused = Immediate{[](const Request&) { return empty_reply(500); }};
  return {{"GET", "/", unused},
          {"GET", "/ping", unused},
          {"GET", "/data", unused},
          {"POST", "/upload", unused},
          {"GET", "/origin/download/:filename", unused},
          {"GET", "/compressed/download/:filename", unused}};
}

// The path of the route that takes the request, or the status the layer answers itself.
std::string routed(std::string_view method, std::string_view target) {
  // A fresh router per call keeps each case independent of the others.
  const Router router = table();
  const auto routing = route_request(router, method, target);
  // A RouteMatch yields its route's registered pattern, such as "/origin/download/:filename", not
  // the requested path.
  if (const auto* match = std::get_if<RouteMatch>(&routing)) return match->route->path;
  // Otherwise the variant holds a Reply, and its status becomes text, so a 405 compares as "405".
  return std::to_string(std::get<Reply>(routing).status);
}

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  EXPECT_EQ(percent_decode("a%2Fb.jpg"), "a/b.jpg");
  EXPECT_EQ(percent_decode("a%5cb"), "a\\b");
  EXPECT_EQ(percent_decode("%E7%85%A7"), "照");
  // A trailing "%", a short escape like "%4" and non-hex digits like "%zz" are kept as written
  // rather than rejected.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // A plus sign stays a plus; it is not decoded to a space.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(RouteRequest, HandsTheDecodedNameToTheDownloadRoutes) {
  const Router router = table();
  // The query is dropped before matching, and the escaped slash is decoded only into the
  // parameter, so the single-segment pattern still matches.
  const auto routing = route_request(router, "GET", "/origin/download/a%2Fb.jpg?x=1");
  const auto* match = std::get_if<RouteMatch>(&routing);
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->route->path, "/origin/download/:filename");
  EXPECT_EQ(match->parameter, "a/b.jpg");
  // HEAD is served by the GET route of the same path.
  EXPECT_EQ(routed("HEAD", "/compressed/download/x.jpg"), "/compressed/download/:filename");
}

TEST(RouteRequest, ANameThatIsNotUtf8IsAnswered400WithTheParameterName) {
  const Router router = table();
  // "%FF" decodes to a byte that is not valid UTF-8, so the layer answers 400 and names the
  // parameter from the pattern.
  const auto routing = route_request(router, "GET", "/origin/download/%FF.jpg");
  const auto* reply = std::get_if<Reply>(&routing);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_EQ(std::get<std::string>(reply->body), "Invalid URL: Invalid UTF-8 in `filename`");
}

TEST(RouteRequest, MethodsAndPathsTheLayerAnswersItself) {
  const struct {
    const char* method;
    const char* target;
    const char* outcome;
  } cases[] = {
      {"GET", "/ping?x=1", "/ping"},
      {"HEAD", "/data", "/data"},
      {"POST", "/upload", "/upload"},
      {"POST", "/ping", "405"},
      {"HEAD", "/upload", "405"},
      {"GET", "/ping/", "404"},
      {"GET", "/PING", "404"},
      {"GET", "/origin/download/", "404"},
      {"GET", "/origin/download/a/b", "404"},
      {"OPTIONS", "/nothing", "200"},
  };
  // A known path with the wrong method gives 405, an unknown or differently cased path gives 404,
  // and an empty or two-segment parameter gives 404. OPTIONS gets 200 even for a path with no
  // route.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(routed(c.method, c.target), c.outcome);
  }
}

TEST(RouteRequest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"http://host:5100/ping", "/ping"},
      {"HTTP://192.168.1.5:5100/data?x=1", "/data"},
      {"https://host/origin/download/a.jpg", "/origin/download/:filename"},
      {"http://host:5100", "/"},
      {"http://host?x", "/"},
      {"http://host/ping/", "404"},
  };
  // The scheme is matched in any case and the authority is dropped. A target with no path, even
  // one with only a query, routes to "/".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(routed("GET", c.target), c.path);
  }
}

}  // namespace
}  // namespace fennimo::http
