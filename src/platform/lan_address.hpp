#pragma once

// The one IPv4 address of the PC that the phone is to use: the first private IPv4 address of the
// interface list, else a private default-route address.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace fennimo::platform {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// One unicast address of one adapter.
struct InterfaceAddress {
  std::string adapter;
  IpAddress address;
};

// What the detection needs of the machine; tests feed their own answers.
struct AddressLister {
  // Every adapter's unicast addresses, adapters and addresses in the system's own order.
  std::function<Result<std::vector<InterfaceAddress>>()> interface_list;
  // The first IPv4 address of the adapters that carry an IPv4 default route; none when no
  // adapter does.
  std::function<Result<std::optional<IpAddress>>()> default_local_address;
};

// The machine's lister: getifaddrs in kernel order, default routes from /proc/net/route.
AddressLister system_address_lister();

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private_ipv4(const Ipv4Address& address);

// Dotted decimal, no leading zeros.
std::string to_dotted(const Ipv4Address& address);

// The address text, or none when the machine has no private IPv4 address. Writes no log record.
std::optional<std::string> detect_lan_ip(const AddressLister& lister = system_address_lister());

// The interface names of the rows whose destination is 0.0.0.0, in table order, from text in
// the /proc/net/route form.
std::vector<std::string> default_route_interfaces(std::string_view route_table);

// The first IPv4 address, in list order, of an adapter named in `route_interfaces`.
std::optional<IpAddress> first_ipv4_of(const std::vector<InterfaceAddress>& list,
                                       const std::vector<std::string>& route_interfaces);

}  // namespace fennimo::platform
