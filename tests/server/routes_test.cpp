/*
 * Tests that `percent_decode` turns %XX escapes of either hex case into bytes and leaves
 * malformed, truncated or '+' input as written. Also tests that `route_request` ignores query
 * strings when matching.
 */
#include "server/routes.hpp"

#include <gtest/gtest.h>

namespace fennimo::server {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  EXPECT_EQ(percent_decode("a%2Fb.jpg"), "a/b.jpg");
  EXPECT_EQ(percent_decode("a%5cb"), "a\\b");
  EXPECT_EQ(percent_decode("%E7%85%A7"), "照");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(RouteRequest, HandsTheDecodedNameToTheDownloadRoutes) {
  // The download routes get the decoded name, so %2F reaches the handler as a slash. HEAD requests
  // route like GET.
  const auto routed = route_request("GET", "/origin/download/a%2Fb.jpg?x=1");
  const auto* match = std::get_if<RouteMatch>(&routed);
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->id, RouteId::origin_download);
  EXPECT_EQ(match->filename, "a/b.jpg");
  const auto head = route_request("HEAD", "/compressed/download/x.jpg");
  ASSERT_NE(std::get_if<RouteMatch>(&head), nullptr);
  EXPECT_EQ(std::get<RouteMatch>(head).id, RouteId::compressed_download);
}

TEST(RouteRequest, QueryStringsDoNotChangeTheRoute) {
  const auto routed = route_request("GET", "/ping?x=1");
  ASSERT_NE(std::get_if<RouteMatch>(&routed), nullptr);
  EXPECT_EQ(std::get<RouteMatch>(routed).id, RouteId::ping);
}

}  // namespace
}  // namespace fennimo::server
