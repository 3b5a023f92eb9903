// Subscriptions remove their handlers when they go.

#include <gtest/gtest.h>

#include "patcher/patch/events/subscription.hpp"

namespace patcher::events {
namespace {

TEST(EventSubscription, RemovesItsHandlerWhenDestroyedOrReset) {
  auto emitter = EventEmitter::create();
  int a = 0, b = 0;
  auto count = [](int& n) { return [&n](const PatchEvent&) { ++n; }; };
  {
    auto sa = subscribe(*emitter, count(a));
    auto sb = subscribe(*emitter, count(b));
    EXPECT_EQ(emitter->debug_string(), "EventEmitter { subscriber_count: 2 }");
    emitter->emit(event::DatabaseReset{"x"});
    sb.reset();
    sb.reset();  // a second reset changes nothing
    emitter->emit(event::DatabaseReset{"x"});
    EXPECT_EQ(emitter->debug_string(), "EventEmitter { subscriber_count: 1 }");
    Subscription moved = std::move(sa);
    // The move leaves sa inactive, so its destructor does nothing and only moved removes the
    // handler.
    EXPECT_FALSE(sa.active());
    EXPECT_TRUE(moved.active());
  }
  EXPECT_EQ(emitter->debug_string(), "EventEmitter { subscriber_count: 0 }");
  // With both handlers gone, every slot is trailing and empty, so none is left.
  EXPECT_EQ(emitter->slot_count(), 0u);
  // Handler a saw both emissions, while b was removed between them and saw one.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
}

TEST(EventSubscription, ReleaseKeepsTheHandlerAndGoneEmitterIsHarmless) {
  auto emitter = EventEmitter::create();
  int n = 0;
  HandlerRegistration kept;
  {
    auto s = subscribe(*emitter, [&](const PatchEvent&) { ++n; });
    // After release the destructor of s has nothing to remove, so the emission below still reaches
    // the handler and n becomes 1. From here only kept can remove it.
    kept = s.release();
  }
  emitter->emit(event::DatabaseReset{"x"});
  EXPECT_EQ(n, 1);
  remove(kept);
  auto outliving = subscribe(*emitter, [](const PatchEvent&) {});
  // This drops the last owner, so the weak reference inside outliving has expired when reset uses
  // it.
  emitter.reset();
  outliving.reset();  // the emitter is gone: nothing to do
  SUCCEED();
}

}  // namespace
}  // namespace patcher::events
