/*
 * Checks request_keep_awake against a system bus address with no socket behind it, and against a
 * private dbus-daemon whose login manager object grants Inhibit, refuses it, or is not registered.
 * The granted case checks the four strings sent. It also checks that the handle's descriptor is
 * the same pipe the login manager returned, and that dropping the handle closes it. Every failure
 * must come back as a message starting with "system: ".
 */
#include "app/keep_awake.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "private_bus.hpp"

namespace fennimo::app {
namespace {

using testing::PrivateSystemBus;

// Polls every 10 ms, up to 100 times, so the release is awaited for about a second instead of
// checked once. Returns false while any write end still has a reader.
bool released_within_a_second(const PrivateSystemBus& bus) {
  for (int i = 0; i < 100; ++i) {
    if (bus.all_inhibitors_released()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(KeepAwake, WithoutASystemBusFailsWithTheSystemText) {
  testing::NoSystemBus no_bus;
  const auto handle = request_keep_awake();
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().message.starts_with("system: ")) << handle.error().message;
  EXPECT_NE(handle.error().message.find("(code "), std::string::npos) << handle.error().message;
}

TEST(KeepAwake, AsksTheLoginManagerForAnIdleSleepBlockAndHoldsItsDescriptor) {
  PrivateSystemBus bus(PrivateSystemBus::Logind::grants);
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  {
    auto handle = request_keep_awake();
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_TRUE(handle->inhibitor);
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "sleep:idle");
    EXPECT_EQ(calls[0].who, "Fennimo");
    EXPECT_EQ(calls[0].why, "Fennimo备份服务运行中");
    EXPECT_EQ(calls[0].mode, "block");
    // The handle holds the inhibitor itself: a byte written at the login manager's end comes
    // out of the handle's descriptor.
    ASSERT_TRUE(bus.write_to_inhibitors('i'));
    // Waits at most 5000 ms for the byte, so a handle holding some other descriptor fails here
    // instead of blocking in read.
    pollfd readable{handle->inhibitor.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    char byte = 0;
    ASSERT_EQ(::read(handle->inhibitor.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'i');
    EXPECT_FALSE(bus.all_inhibitors_released());
  }
  // Checked after the scope closes. Destroying the handle must close the last read end, which the
  // bus sees as POLLERR on its write end.
  EXPECT_TRUE(released_within_a_second(bus));
}

TEST(KeepAwake, ARefusalIsTheRequestsFailure) {
  PrivateSystemBus bus(PrivateSystemBus::Logind::refuses);
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  const auto handle = request_keep_awake();
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().message.starts_with("system: ")) << handle.error().message;
  EXPECT_NE(handle.error().message.find("Permission denied"), std::string::npos)
      << handle.error().message;
}

// With nothing registered under the login manager's name, the daemon itself answers Inhibit with
// an error, and that error must still carry the system prefix.
TEST(KeepAwake, ABusWithoutALoginManagerFails) {
  PrivateSystemBus bus(PrivateSystemBus::Logind::absent);
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  const auto handle = request_keep_awake();
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().message.starts_with("system: ")) << handle.error().message;
}

}  // namespace
}  // namespace fennimo::app
