/*
 * Finds the PC's private IPv4 address for the phone. The system lister enumerates addresses with
 * getifaddrs and, as the fallback source, takes the interfaces that carry a default route in
 * /proc/net/route and returns the first IPv4 address among them. detect_lan_ip tries the interface
 * list first and the fallback second, and keeps only addresses in the three private ranges; a
 * failure of either source only moves it on.
 */
#include "platform/lan_address.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace fennimo::platform {
namespace {

Result<std::vector<InterfaceAddress>> list_system_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(os_error());
  std::vector<InterfaceAddress> list;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    // An entry without an address is skipped, since its family cannot be read.
    if (entry->ifa_addr == nullptr) continue;
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      Ipv4Address address;
      std::memcpy(address.octets.data(), &in->sin_addr.s_addr, 4);
      list.push_back({name, address});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      Ipv6Address address;
      std::memcpy(address.bytes.data(), in6->sin6_addr.s6_addr, 16);
      list.push_back({name, address});
    }
  }
  ::freeifaddrs(head);
  return list;
}

Result<std::optional<IpAddress>> system_default_local_address() {
  std::ifstream file("/proc/net/route");
  if (!file) return fail("/proc/net/route cannot be read");
  const std::string table{std::istreambuf_iterator<char>(file), {}};
  auto interfaces = list_system_interfaces();
  // A route table that cannot be read, or a failed interface listing, fails the whole fallback.
  if (!interfaces) return std::unexpected(interfaces.error());
  return first_ipv4_of(*interfaces, default_route_interfaces(table));
}

}  // namespace

AddressLister system_address_lister() {
  return {list_system_interfaces, system_default_local_address};
}

bool is_private_ipv4(const Ipv4Address& address) {
  const auto [a, b, c, d] = address.octets;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::string to_dotted(const Ipv4Address& address) {
  const auto& o = address.octets;
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::optional<std::string> detect_lan_ip(const AddressLister& lister) {
  if (auto list = lister.interface_list()) {
    for (const auto& entry : *list) {
      const auto* v4 = std::get_if<Ipv4Address>(&entry.address);
      if (v4 != nullptr && is_private_ipv4(*v4)) return to_dotted(*v4);
    }
  }
  // The fallback is a Result holding an optional, so an error and an empty answer are both
  // skipped; an IPv6 or public address also leads to none.
  if (auto fallback = lister.default_local_address(); fallback && *fallback) {
    const auto* v4 = std::get_if<Ipv4Address>(&**fallback);
    if (v4 != nullptr && is_private_ipv4(*v4)) return to_dotted(*v4);
  }
  return std::nullopt;
}

std::vector<std::string> default_route_interfaces(std::string_view route_table) {
  std::vector<std::string> names;
  std::istringstream lines{std::string(route_table)};
  std::string line;
  // The first line holds column titles and is dropped; an empty table gives no names.
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    if (!(fields >> name >> destination)) continue;
    if (destination == "00000000" && std::ranges::find(names, name) == names.end())
      names.push_back(name);
  }
  return names;
}

std::optional<IpAddress> first_ipv4_of(const std::vector<InterfaceAddress>& list,
                                       const std::vector<std::string>& route_interfaces) {
  for (const auto& entry : list) {
    // The order of the address list decides, not the order of route_interfaces.
    if (std::holds_alternative<Ipv4Address>(entry.address) &&
        std::ranges::find(route_interfaces, entry.adapter) != route_interfaces.end())
      return entry.address;
  }
  return std::nullopt;
}

}  // namespace fennimo::platform
