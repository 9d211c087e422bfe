/*
 * Tests TLYBeaconAnalyticsBridge: how it finds the outside analytics class, how it cleans event
 * and parameter names, and how it turns custom and predefined events into calls on that class.
 * Recorder builds a run-time class once. That class answers the bridge's log selector and stores
 * the origin, name and parameters of each call, so a test can read back what the bridge sent.
 * Recorder::shared() clears the stored calls every time it is fetched, so a test must fetch it
 * before logging, not after.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TallyKit/TLYBeaconAnalyticsBridge.h"
#include "platform/runtime/methods.h"

using namespace platform;

namespace {

// One forwarded call as the recorder receives it: the three arguments of the log selector, in
// order.
struct Call {
  std::string origin;
  std::string name;
  Value parameters;
};

// An outside analytics class made at run time that records what it is sent.
struct Recorder {
  // Calls received since the last Recorder::shared(); each fetch empties this list.
  std::vector<Call> calls;
  const Class* cls = nullptr;

  // The static initializer runs once per process, so the class is allocated and its method added
  // only on the first fetch, even though several tests call this.
  static Recorder& shared() {
    static Recorder* recorder = [] {
      auto* r = new Recorder;
      r->cls = Class::allocateClass("TallyTestBeaconRecorder", Object::staticClass());
      r->cls->addClassMethod(std::string(TLYBeaconAnalyticsBridge::kLogSelector),
                             [r](const Class&, const std::vector<Value>& args) {
                               // Arguments are read by position: 0 is the origin, 1 the event
                               // name, 2 the parameter value. The method returns an empty Value.
                               r->calls.push_back({args[0].asString(), args[1].asString(), args[2]});
                               return Value();
                             });
      return r;
    }();
    // Clearing on every fetch gives each test, and each loop case that fetches again, an empty
    // list.
    recorder->calls.clear();
    return *recorder;
  }
};

}  // namespace

// With no class passed in, the bridge looks the class up by name. The first check confirms nothing
// is registered under that name, so beaconAnalytics() is null and logEvent must return without
// forwarding anything.
TEST(TLYBeaconAnalyticsBridge, WithoutTheOutsideClassNothingIsForwarded) {
  EXPECT_EQ(Class::named("BCNAnalytics"), nullptr);
  TLYBeaconAnalyticsBridge byName;
  EXPECT_EQ(byName.beaconAnalytics(), nullptr);
  byName.logEvent(TLYCustomEvent::make("x", Value()));
  // A class that does not answer the selector is not used either.
  const Class* silent = Class::allocateClass("TallyTestSilentBeacon", Object::staticClass());
  EXPECT_EQ(TLYBeaconAnalyticsBridge(silent).beaconAnalytics(), nullptr);
  // The recorder's class answers kLogSelector, so the same constructor keeps it, unlike the silent
  // class above.
  EXPECT_NE(TLYBeaconAnalyticsBridge(Recorder::shared().cls).beaconAnalytics(), nullptr);
}

TEST(TLYBeaconAnalyticsBridge, NamesAreSanitised) {
  struct Case {
    const char* label;
    std::optional<std::string> name;
    std::string event;
    std::string parameter;
  };
  // Traced from the table: in "1st event!", the space and "!" each become "_", and a leading digit
  // gets the "harbor_" prefix. In "a -- b", the space, dashes and space collapse to a single "_".
  // Sixty 'n' are cut to forty. Non-ASCII letters pass through untouched.
  const Case cases[] = {
      {"leading digit, space and mark", "1st event!", "harbor_1st_event_", "harbor_1st_event_"},
      {"reserved name", "first_open", "harbor_first_open", "harbor_first_open"},
      {"reserved prefix", "beacon_thing", "harbor_beacon_thing", "harbor_beacon_thing"},
      {"lighthouse prefix", "lh_x", "harbor_lh_x", "harbor_lh_x"},
      {"runs of marks become one underscore", "a -- b", "a_b", "a_b"},
      {"letters of other scripts stay", "\xC3\xA9t\xC3\xA9 ok", "\xC3\xA9t\xC3\xA9_ok", "\xC3\xA9t\xC3\xA9_ok"},
      {"long name cut to 40", std::string(60, 'n'), std::string(40, 'n'), std::string(40, 'n')},
      {"empty", std::string(), "harbor_unnamed_event", "harbor_unnamed_parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TLYBeaconAnalyticsBridge::sanitizeEventName(c.name), c.event);
    // Every case holds a value, so dereferencing is fine; the empty case gives the attribute
    // sanitiser "" and its own fallback name.
    EXPECT_EQ(TLYBeaconAnalyticsBridge::sanitizeAttributeName(*c.name), c.parameter);
  }
  // A missing name falls back exactly as an empty one does.
  EXPECT_EQ(TLYBeaconAnalyticsBridge::sanitizeEventName(std::nullopt), "harbor_unnamed_event");
  // Unlike the two sanitisers above, sanitizeKeyName has no fallback: an empty key stays empty.
  EXPECT_EQ(TLYBeaconAnalyticsBridge::sanitizeKeyName(""), "");
}

TEST(TLYBeaconAnalyticsBridge, CustomEventsPassTheirRawValuesUnderSanitisedKeys) {
  auto& recorder = Recorder::shared();
  TLYBeaconAnalyticsBridge bridge(recorder.cls);
  bridge.logEvent(
      TLYCustomEvent::make("Skin selected", Value::dictionary({{"skin name", Value("Aurora")}, {"count", Value(3)}})));
  // Crash events are not forwarded, so only the custom event reaches the recorder.
  bridge.logEvent(platform::make<TLYCrashEvent>(Date::now(), 1));  // not forwarded
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].origin, "hbr");
  // The space becomes "_" but the case is kept, and no prefix is added because the name starts
  // with a letter.
  EXPECT_EQ(recorder.calls[0].name, "Skin_selected");
  // Only keys are cleaned: "skin name" becomes "skin_name", while the string and the integer 3
  // arrive unchanged.
  EXPECT_EQ(recorder.calls[0].parameters, Value::dictionary({{"skin_name", Value("Aurora")}, {"count", Value(3)}}));
}

TEST(TLYBeaconAnalyticsBridge, PredefinedEventsAreTranslated) {
  // Shared custom attributes; its "method" collides with the login method, which shows which one
  // wins in each case.
  auto custom = Value::dictionary({{"method", Value("custom wins not")}, {"extra", Value("e")}});
  struct Case {
    const char* label;
    std::shared_ptr<TLYPredefinedEvent> event;
    std::vector<std::string> names;
    Value parameters;
  };
  // Traced from the cases: a failed login becomes "failed_login" and keeps the custom "method",
  // while a successful login takes "mail" and drops success. Decimals become doubles, so "9.99"
  // becomes 9.99. Add-to-cart gains quantity 1 and a value equal to its 2.5 price. Level end sends
  // two calls with the same parameters, and its true success arrives as 1.
  const Case cases[] = {
      {"failed login keeps only custom parameters",
       TLYPredefinedEvent::loginEvent("mail", Value(false), custom),
       {"failed_login"},
       Value::dictionary({{"method", Value("custom wins not")}, {"extra", Value("e")}})},
      {"login that succeeded drops success",
       TLYPredefinedEvent::loginEvent("mail", Value(true), custom),
       {"login"},
       Value::dictionary({{"method", Value("mail")}, {"extra", Value("e")}})},
      {"purchase",
       TLYPredefinedEvent::purchaseEvent(TLYDecimal::fromString("9.99"), "EUR", Value(true), "Skin", "skins", "s-1",
                                         Value()),
       {"ecommerce_purchase"},
       Value::dictionary({{"currency", Value("EUR")},
                          {"value", Value(9.99)},
                          {"item_category", Value("skins")},
                          {"item_id", Value("s-1")},
                          {"item_name", Value("Skin")}})},
      {"add to cart gains quantity and value",
       TLYPredefinedEvent::addToCartEvent(TLYDecimal::fromString("2.5"), "USD", "Hat", "wear", "h", Value()),
       {"add_to_cart"},
       Value::dictionary({{"item_category", Value("wear")},
                          {"item_id", Value("h")},
                          {"item_name", Value("Hat")},
                          {"price", Value(2.5)},
                          {"currency", Value("USD")},
                          {"quantity", Value(1)},
                          {"value", Value(2.5)}})},
      {"content view",
       TLYPredefinedEvent::contentViewEvent("AppStore Version", "Main Window", "App Did Opened", Value()),
       {"select_content"},
       Value::dictionary({{"content_type", Value("Main Window")},
                          {"item_id", Value("App Did Opened")},
                          {"item_name", Value("AppStore Version")}})},
      {"level end is also a score",
       TLYPredefinedEvent::levelEndEvent("one", Value(12), Value(true), Value()),
       {"level_end", "post_score"},
       Value::dictionary({{"level_name", Value("one")}, {"score", Value(12)}, {"success", Value(1)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto& recorder = Recorder::shared();
    // The bridge is a temporary, so the calls must already be recorded when this statement ends.
    TLYBeaconAnalyticsBridge(recorder.cls).logEvent(c.event);
    // One call per expected name; level end is the only case expecting two.
    ASSERT_EQ(recorder.calls.size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(recorder.calls[i].name, c.names[i]);
      EXPECT_EQ(recorder.calls[i].parameters, c.parameters) << recorder.calls[i].parameters.description();
    }
  }
}
