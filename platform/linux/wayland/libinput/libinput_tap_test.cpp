// The tap on this machine's own seat: it runs where the user may read a device and
// otherwise says why, at once, as the access check does.
#include <gtest/gtest.h>

#include "pendula/platform/wayland/libinput_tap.hpp"

namespace wl = pendula::platform::wayland;

namespace {
void ignore(std::uint32_t) {}
}  // namespace

TEST(LibinputTap, RunsOnReadableDevicesOrReportsWhyNot) {
  const wl::InputAccessReport report = wl::check_input_device_access();
  auto tap = wl::LibinputTap::start(ignore);
  if (report.access == wl::InputDeviceAccess::available) {
    ASSERT_TRUE(tap) << tap.error();
    EXPECT_GT((*tap)->device_count(), 0u);
    (*tap)->set_key_repeat(30, 500);
    tap.value().reset();  // stops and joins the thread
  } else {
    ASSERT_FALSE(tap);
    const bool seat = tap.error().rfind("libinput could not open the seat", 0) == 0;
    EXPECT_TRUE(seat || tap.error() == report.reason) << tap.error() << " / " << report.reason;
  }
}
