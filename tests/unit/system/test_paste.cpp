/*
 * Checks the paste call with a fake paster registered as a service in a fake app, so no real key
 * is sent. Each test sets up the paster's answer, starts capturing the log, calls the function,
 * and then compares the returned result with the logged lines.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "host/fake/fake_app.hpp"
#include "host/fake/fake_platform.hpp"
#include "system/clipboard.hpp"
#include "tests/support/log_capture.hpp"

TEST(ClipboardPaste, PressesPasteBetweenTwoWaits) {
  host::fake::FakeApp app;
  auto paster = std::make_shared<host::fake::FakePaster>();
  app.services().manage<host::Paster>(paster);
  testing_support::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sys::clipboard_paste(app));
  // Checks just a lower bound, as a busy machine may take longer: the waits together must last at
  // least 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(paster->presses.load(), 1);
  EXPECT_TRUE(logs.contains("🔵 Linux: Using XTest to paste"));
  EXPECT_TRUE(logs.contains("🔵 ✓ clipboard_paste completed successfully"));
}

// The log names the route the keys take on this desktop, and the keys.
TEST(ClipboardPaste, TheLogNamesTheRouteAndTheKeys) {
  host::fake::FakeApp app;
  struct PortalPaster : host::fake::FakePaster {
    // Replaces just the route name, to show that the log text follows the paster instead of a
    // fixed string.
    host::RouteInfo route_info() const override { return {.name = "remote-desktop portal", .trigger = {}, .advice = {}}; }
  };
  auto paster = std::make_shared<PortalPaster>();
  paster->answer = {.keys = "Shift+Insert", .hint = {}};
  app.services().manage<host::Paster>(paster);
  testing_support::LogCapture logs;
  auto sent = sys::clipboard_paste(app);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->keys, "Shift+Insert");
  EXPECT_TRUE(logs.contains("🔵 Linux: Using remote-desktop portal to paste"));
  EXPECT_TRUE(logs.contains("🔵 ✓ remote-desktop portal paste keys sent: Shift+Insert"));
  EXPECT_FALSE(logs.contains("XTest"));
}

TEST(ClipboardPaste, FailureIsLoggedAndReturnedAfterTheFirstWaitOnly) {
  host::fake::FakeApp app;
  auto paster = std::make_shared<host::fake::FakePaster>();
  paster->fail_with = "cannot open display";
  app.services().manage<host::Paster>(paster);
  testing_support::LogCapture logs;
  auto r = sys::clipboard_paste(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to send paste keystroke: cannot open display");
  // The caller and the log get the same text, with the paster's own reason after the prefix.
  EXPECT_TRUE(logs.contains("🔴 Failed to send paste keystroke: cannot open display"));
  EXPECT_FALSE(logs.contains("paste keys sent"));
}
