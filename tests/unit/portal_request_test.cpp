// The portal's Request/Response exchange against fake_portal on a private
// session bus: what becomes of an answer that comes after its time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_portal.h"
#include "input/portal/portal.h"
#include "test_support.h"

namespace {

using kalvora::testing::eventually;
using kalvora::testing::FakePortal;
using shell::detail::LoopThread;
using shell::detail::Portal;

constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";

std::size_t count_calls(FakePortal& fake, const std::string& method) {
  std::size_t found = 0;
  for (const auto& call : fake.calls())
    if (call.find("\"method\": \"" + method + "\"") != std::string::npos) ++found;
  return found;
}

TEST(PortalRequest, AnAnswerAfterItsTimeLimitIsNotKeptAndTheSessionItMadeIsClosed) {
  FakePortal fake({});
  ASSERT_TRUE(fake.ready());
  LoopThread loop;
  std::unique_ptr<Portal> portal;
  loop.run([&] {
    auto connected = Portal::connect(loop.context(), [] {});
    if (connected) portal = std::move(connected).value();
  });
  ASSERT_TRUE(portal);

  auto create_session = [&](std::chrono::seconds limit) {
    shell::Result<std::string> handle = shell::err("not run");
    loop.run([&] {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(portal->token().c_str()));
      auto results = portal->request(kRemote, "CreateSession", {}, &options, limit, "refused");
      if (!results) {
        handle = shell::err(results.error());
        return;
      }
      handle = shell::detail::lookup_string(results->get(), "session_handle");
    });
    return handle;
  };

  fake.done(fake.control("AnswerAfterTheLimit"));
  auto late = create_session(std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "CreateSession: the desktop gave no answer within 1 s");
  // The answer came as the request was closed; the session the desktop made
  // for it has no one to use it and is closed.
  ASSERT_TRUE(eventually([&] { return count_calls(fake, "Session.Close") == 1; }))
      << testing::PrintToString(fake.calls());
  EXPECT_TRUE(fake.sessions("remote").empty());
  std::size_t held = 1;
  loop.run([&] { held = portal->answers_held(); });
  EXPECT_EQ(held, 0u);

  // The next request gets its own answer, and that one is not kept either.
  auto next = create_session(std::chrono::seconds(30));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(fake.sessions("remote"), std::vector<std::string>{*next});
  loop.run([&] {
    held = portal->answers_held();
    portal.reset();
  });
  EXPECT_EQ(held, 0u);
}

}  // namespace
