/*
 * Checks that listenPort gives numbers from 0 to 65535 back in plain decimal, passes names through
 * and answers other numbers with an error.
 */
#include "platform/listen_port.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ListenPort, NumbersInRangePassInDecimalAndNamesPassUnchanged) {
  const struct {
    const char* port;
    // The trailing blank makes "3100 " no number, so it passes as a name.
    const char* service;
  } cases[] = {
      {"3100", "3100"}, {"0", "0"}, {"65535", "65535"}, {"+80", "80"},  {"0080", "80"},
      {"-0", "0"},      {"", "0"},  {"http", "http"},   {"31a", "31a"}, {"3100 ", "3100 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const auto service = platform::listenPort(c.port);
    ASSERT_TRUE(service) << service.error().message;
    EXPECT_EQ(*service, c.service);
  }
}

TEST(ListenPort, AnImpossibleNumberIsRefusedWithGosText) {
  // 131172 is 2 * 65536 + 100, so cutting it to 16 bits would wrongly give port 100.
  for (const char* port :
       {"65536", "70000", "131172", "-1", "-65535", "99999999999999999999999999", "+70000"}) {
    SCOPED_TRACE(port);
    const auto service = platform::listenPort(port);
    ASSERT_FALSE(service) << *service;
    EXPECT_EQ(service.error().message,
              std::string("listen tcp: address ") + port + ": invalid port");
  }
}

}  // namespace
