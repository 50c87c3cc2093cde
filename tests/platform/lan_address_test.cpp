/*
 * Tests detect_lan_ip through a FakeMachine, whose AddressLister returns a canned interface list
 * and default address and counts how often the default is asked for. Together the tests show that
 * the first private IPv4 address in list order wins. The default address is consulted only when
 * the list yields none, and counts only when it too is private IPv4. Further tests check dotted
 * text, parsing of a route table, picking the first IPv4 of named interfaces, and the real system
 * lister.
 */
#include "platform/lan_address.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace fennimo::platform {
namespace {

Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{{a, b, c, d}};
}

Ipv6Address v6_link_local() {
  // The fe80 prefix with a last byte of 1 makes an IPv6 link-local address, used as an entry that
  // is not IPv4.
  Ipv6Address address;
  address.bytes[0] = 0xfe;
  address.bytes[1] = 0x80;
  address.bytes[15] = 1;
  return address;
}

struct FakeMachine {
  // The defaults are an empty list and no default address, so each case sets only what it needs.
  Result<std::vector<InterfaceAddress>> list = std::vector<InterfaceAddress>{};
  Result<std::optional<IpAddress>> default_address = std::optional<IpAddress>{};
  int default_asked = 0;

  AddressLister lister() {
    // Both lambdas capture this, so they see later changes to the fields, and the machine must
    // outlive the lister.
    return {[this] { return list; },
            [this] {
              ++default_asked;
              return default_address;
            }};
  }
};

TEST(DetectLanIp, TakesTheFirstPrivateIpv4AddressInListOrder) {
  FakeMachine machine;
  machine.list = std::vector<InterfaceAddress>{
      {"lo", v4(127, 0, 0, 1)},   {"zeroconf", v4(169, 254, 10, 20)},
      {"wlan0", v6_link_local()}, {"wlan0", v4(192, 168, 1, 20)},
      {"eth0", v4(10, 0, 0, 5)},
  };
  machine.default_address = std::optional<IpAddress>{v4(10, 0, 0, 5)};
  EXPECT_EQ(detect_lan_ip(machine.lister()), "192.168.1.20");
  // Loopback, 169.254 and IPv6 entries are skipped, and since the list gave a private address, the
  // default is never asked for.
  EXPECT_EQ(machine.default_asked, 0);
}

TEST(DetectLanIp, AcceptsOnlyTheThreePrivateRanges) {
  struct Case {
    Ipv4Address address;
    bool accepted;
  };
  // The cases sit on both sides of each boundary: 172.16 to 172.31 inclusive, all of 10, and
  // 192.168. Link-local, loopback, a public address and reversed octets are all rejected.
  const Case cases[] = {
      {v4(172, 15, 0, 1), false}, {v4(172, 16, 0, 1), true},     {v4(172, 31, 255, 254), true},
      {v4(172, 32, 0, 1), false}, {v4(10, 255, 255, 255), true}, {v4(11, 0, 0, 1), false},
      {v4(192, 168, 0, 1), true}, {v4(192, 169, 0, 1), false},   {v4(169, 254, 1, 1), false},
      {v4(127, 0, 0, 1), false},  {v4(203, 0, 113, 5), false},   {v4(168, 192, 1, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_dotted(c.address));
    FakeMachine machine;
    machine.list = std::vector<InterfaceAddress>{{"eth0", c.address}};
    const auto found = detect_lan_ip(machine.lister());
    if (c.accepted) {
      EXPECT_EQ(found, to_dotted(c.address));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

TEST(DetectLanIp, PublicOnlyMachineHasNoAddressEvenWithThatDefaultRoute) {
  FakeMachine machine;
  machine.list =
      std::vector<InterfaceAddress>{{"lo", v4(127, 0, 0, 1)}, {"eth0", v4(203, 0, 113, 5)}};
  machine.default_address = std::optional<IpAddress>{v4(203, 0, 113, 5)};
  EXPECT_EQ(detect_lan_ip(machine.lister()), std::nullopt);
  // The list had no private address, so the default was asked for once, but it is public and
  // yields nothing.
  EXPECT_EQ(machine.default_asked, 1);
}

TEST(DetectLanIp, FailedListFallsBackToAPrivateDefaultAddress) {
  FakeMachine machine;
  // A failed list is not an error for detect_lan_ip; it falls back to the default address.
  machine.list = fail("no list");
  machine.default_address = std::optional<IpAddress>{v4(192, 168, 0, 7)};
  EXPECT_EQ(detect_lan_ip(machine.lister()), "192.168.0.7");
}

TEST(DetectLanIp, DefaultAddressCountsOnlyWhenPrivateIpv4) {
  const Result<std::optional<IpAddress>> answers[] = {
      std::optional<IpAddress>{v4(203, 0, 113, 5)},
      std::optional<IpAddress>{v6_link_local()},
      std::optional<IpAddress>{},
      fail("no route table"),
  };
  // A public default, an IPv6 default, no default and a failed lookup each give no address.
  for (const auto& answer : answers) {
    FakeMachine machine;
    machine.list = fail("no list");
    machine.default_address = answer;
    EXPECT_EQ(detect_lan_ip(machine.lister()), std::nullopt);
  }
}

TEST(DottedText, HasNoLeadingZeros) {
  EXPECT_EQ(to_dotted(v4(10, 0, 0, 5)), "10.0.0.5");
  EXPECT_EQ(to_dotted(v4(192, 168, 100, 255)), "192.168.100.255");
}

TEST(DefaultRoute, FindsTheInterfacesOfZeroDestinations) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t010300C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n";
  // Only rows whose destination is all zeros count. eth0 appears once despite two such rows, in
  // first-seen order, and wlan0's other destination is left out.
  EXPECT_EQ(default_route_interfaces(table), (std::vector<std::string>{"eth0", "tun0"}));
  EXPECT_TRUE(default_route_interfaces("Iface\tDestination\n").empty());
}

TEST(DefaultRoute, FirstIpv4OfARoutedAdapterInListOrder) {
  const std::vector<InterfaceAddress> list = {
      {"wlan0", v4(192, 168, 1, 20)},
      {"eth0", v6_link_local()},
      {"tun0", v4(10, 8, 0, 2)},
      {"eth0", v4(172, 20, 0, 3)},
  };
  // The first IPv4 entry of any named interface wins in list order. eth0's IPv6 entry is skipped,
  // and tun0's address comes earlier in the list.
  EXPECT_EQ(first_ipv4_of(list, {"eth0", "tun0"}), IpAddress{v4(10, 8, 0, 2)});
  EXPECT_EQ(first_ipv4_of(list, {"eth0"}), IpAddress{v4(172, 20, 0, 3)});
  EXPECT_EQ(first_ipv4_of(list, {"ppp0"}), std::nullopt);
}

TEST(SystemLister, ListsLoopbackAndAnswersTheDefaultQuestion) {
  const auto lister = system_address_lister();
  const auto list = lister.interface_list();
  ASSERT_TRUE(list);
  const bool has_loopback = std::ranges::any_of(*list, [](const InterfaceAddress& entry) {
    return entry.address == IpAddress{v4(127, 0, 0, 1)};
  });
  EXPECT_TRUE(has_loopback);
  // This checks only that the query succeeded; the inner optional may still hold no address.
  EXPECT_TRUE(lister.default_local_address());
}

}  // namespace
}  // namespace fennimo::platform
