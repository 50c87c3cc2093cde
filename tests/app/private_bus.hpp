#pragma once

// A private dbus-daemon standing in for the system bus, with an optional stand-in of the login
// manager that answers Inhibit. While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fennimo::testing {

struct InhibitCall {
  std::string what, who, why, mode;
};

class PrivateSystemBus {
 public:
  enum class Logind { absent, grants, refuses };

  explicit PrivateSystemBus(Logind logind);
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool ready() const { return ready_; }
  std::vector<InhibitCall> calls() const;
  // True once every descriptor handed out by Inhibit has been closed by its holder.
  bool all_inhibitors_released() const;
  // Writes `byte` into the login manager's end of every descriptor handed out by Inhibit.
  bool write_to_inhibitors(char byte) const;

  struct Service;

 private:
  TempDir dir_;
  int daemon_pid_ = -1;
  std::string address_;
  std::optional<std::string> previous_address_;
  std::unique_ptr<Service> service_;
  bool ready_ = false;
};

// Points the system bus at a socket that does not exist, for the life of the object.
class NoSystemBus {
 public:
  NoSystemBus();
  ~NoSystemBus();

 private:
  std::optional<std::string> previous_;
};

}  // namespace fennimo::testing
