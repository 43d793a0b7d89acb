#pragma once

#include <gmock/gmock.h>

// For unit tests: the statement throws, with exactly this message.
#define EXPECT_FAILS(statement, message) \
  EXPECT_THAT([&] { statement; }, testing::ThrowsMessage<std::exception>(testing::StrEq(message)))
