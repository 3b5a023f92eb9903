#include "duskline/registry_client/registry_token_slot.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DusklineTokenSlot, EveryTokenWrittenIsMaskedInLogsFromThenOn) {
  auto masker = std::make_shared<runtime::log::SecretMasker>();
  duskline::registry_client::RegistryTokenSlot slot(masker);
  EXPECT_FALSE(masker->active());
  slot.write("first-token-1234");
  slot.write("second-token-5678");  // a replaced token stays masked too
  EXPECT_EQ(slot.read(), "second-token-5678");
  EXPECT_EQ(masker->masked("Bearer first-token-1234 then second-token-5678"), "Bearer <redacted> then <redacted>");
  slot.write("");  // cleared: nothing new to mask, the slot reads empty
  EXPECT_EQ(slot.read(), "");
}

}  // namespace
