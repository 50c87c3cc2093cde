#include "server/routes.hpp"

#include <gtest/gtest.h>

#include "server/download_names.hpp"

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

TEST(RouteRequest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  const struct {
    const char* target;
    RouteId id;
  } cases[] = {
      {"http://host:5100/ping", RouteId::ping},
      {"HTTP://192.168.1.5:5100/data?x=1", RouteId::data},
      {"https://host/origin/download/a.jpg", RouteId::origin_download},
      {"http://host:5100", RouteId::root},
      {"http://host?x", RouteId::root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto routed = route_request("GET", c.target);
    ASSERT_NE(std::get_if<RouteMatch>(&routed), nullptr);
    EXPECT_EQ(std::get<RouteMatch>(routed).id, c.id);
  }
  const auto unrouted = route_request("GET", "http://host/ping/");
  ASSERT_NE(std::get_if<Reply>(&unrouted), nullptr);
  EXPECT_EQ(std::get<Reply>(unrouted).status, 404u);
}

}  // namespace
}  // namespace fennimo::server
