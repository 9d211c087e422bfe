/*
 * Tests calling methods by selector string with arguments boxed as Value, where each method and
 * class method is registered under a selector on its class and is looked up through the chain of
 * superclasses. A forwarding hook answers selectors that have no method. Later cases create
 * runtime subclasses, move single instances onto them, and replace or intercept implementations
 * there, including while other threads are calling. Other cases check the stored type signatures,
 * a class that answers responds-to checks itself, subclasses that see later changes to their
 * superclass, and a registry of protocols declared by name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/methods.h"
#include "platform/runtime/object.h"
#include "platform/runtime/value.h"
#include "support/raised.h"

namespace {

using platform::Class;
using platform::Object;
using platform::Value;
using zorvel::test::raised;

class MthView : public Object {
  ZORVEL_CLASS(MthView, platform::Object)
 public:
  std::string describeRow(std::string table, std::int64_t row) { return table + "#" + std::to_string(row); }
  // The selector has two colons and the method two parameters; the arguments come unboxed from
  // Value in order.
  ZORVEL_METHOD("tableView:didSelectRow:", describeRow)
  void touch() { ++touches; }
  ZORVEL_METHOD("touch", touch)
  std::int64_t sum(std::int64_t a, std::int64_t b, std::int64_t c) const { return a + b + c; }
  ZORVEL_METHOD("sumOf:and:and:", sum)

  static std::uint64_t level() { return levelValue; }
  // Class methods are called on the class object, not on an instance.
  ZORVEL_CLASS_METHOD("lgLogLevel", level)
  static void setLevel(std::uint64_t value) { levelValue = value; }
  ZORVEL_CLASS_METHOD("lgSetLogLevel:", setLevel)

  int touches = 0;
  // Shared by every test in this process; the class-method test leaves it at 31.
  static inline std::uint64_t levelValue = 3;
};

class MthButton : public MthView {
  ZORVEL_CLASS(MthButton, MthView)
 public:
  std::string describeRow(std::string table, std::int64_t row) { return "button " + table + std::to_string(row); }
  // Registers the same selector again, so button instances get this version ahead of MthView's.
  ZORVEL_METHOD("tableView:didSelectRow:", describeRow)
};

// Answers selectors it has no method for by forwarding them.
class MthForwarder : public Object {
  ZORVEL_CLASS(MthForwarder, platform::Object)
 public:
  // Receives the selector and its boxed arguments for a call that finds no method; for example,
  // two arguments for "anything:else:" give "anything:else:/2".
  Value forwardInvocation(std::string_view selector, const std::vector<Value>& args) override {
    return Value(std::string(selector) + "/" + std::to_string(args.size()));
  }
};

TEST(MethodsByName, CallWithBoxedArgumentsThroughTheClassChain) {
  auto view = platform::make<MthView>();
  EXPECT_EQ(view->perform("tableView:didSelectRow:", {Value("list"), Value(4)}), Value("list#4"));
  EXPECT_TRUE(view->perform("touch").isNil());
  EXPECT_EQ(view->touches, 1);
  // The third argument is a double, yet the int64 parameter takes it and the sum is still 6.
  EXPECT_EQ(view->perform("sumOf:and:and:", {Value(1), Value(2), Value(3.0)}), Value(6));

  auto button = platform::make<MthButton>();
  EXPECT_EQ(button->perform("tableView:didSelectRow:", {Value("t"), Value(1)}), Value("button t1"));
  EXPECT_EQ(button->perform("sumOf:and:and:", {Value(1), Value(1), Value(1)}), Value(3));  // inherited
  EXPECT_TRUE(button->respondsToSelector("touch"));
  EXPECT_FALSE(button->respondsToSelector("nothing:"));
  EXPECT_TRUE(MthButton::staticClass().instancesRespondToSelector("touch"));
  // hasOwnMethod looks only at the class itself, while the responds-to checks include inherited
  // methods.
  EXPECT_FALSE(MthButton::staticClass().hasOwnMethod("touch"));
  EXPECT_TRUE(MthButton::staticClass().hasOwnMethod("tableView:didSelectRow:"));
}

TEST(MethodsByName, MisuseRaisesLikeThePlatform) {
  auto view = platform::make<MthView>();
  // A selector with no method raises, and the reason names the class, the selector and the address
  // of the instance.
  auto e = raised([&] { view->perform("fly:", {Value(1)}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name(), "NSInvalidArgumentException");
  EXPECT_THAT(e->reason(),
              testing::MatchesRegex("-\\[MthView fly:\\]: unrecognized selector sent to instance 0x[0-9a-f]+"));

  // Both too few and too many arguments for a two-argument method raise the same kind of
  // exception.
  for (const std::vector<Value>& args : {std::vector<Value>{}, std::vector<Value>{Value(1), Value(2), Value(3)}}) {
    e = raised([&] { view->perform("tableView:didSelectRow:", args); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name(), "NSInvalidArgumentException");
  }
  std::string sixteen(16, ':');
  // Only checks that some exception is raised for this sixteen-argument call.
  e = raised([&] { view->perform(sixteen, std::vector<Value>(16, Value(1))); });
  ASSERT_TRUE(e);

  auto forwarder = platform::make<MthForwarder>();
  EXPECT_EQ(forwarder->perform("anything:else:", {Value(1), Value(2)}), Value("anything:else:/2"));
}

TEST(MethodsByName, ClassMethodsAreFoundAndInherited) {
  EXPECT_TRUE(MthView::staticClass().respondsToSelector("lgLogLevel"));
  EXPECT_TRUE(MthButton::staticClass().respondsToSelector("lgSetLogLevel:"));
  EXPECT_FALSE(Object::staticClass().respondsToSelector("lgLogLevel"));
  // Set through the subclass, the class method changes the shared static, so reading through
  // MthView returns 31.
  MthButton::staticClass().perform("lgSetLogLevel:", {Value(31)});
  EXPECT_EQ(MthView::staticClass().perform("lgLogLevel", {}), Value(31));
  auto e = raised([&] { Object::staticClass().perform("lgLogLevel", {}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name(), "NSInvalidArgumentException");
}

TEST(MethodsByName, ReplacementReturnsThePreviousImplementation) {
  // Creates a runtime subclass; setActualClass moves just this one instance onto it, so changes to
  // cls reach no other object.
  const Class& cls = *Class::allocateClass("MthView_Replaced", MthView::staticClass());
  auto view = platform::make<MthView>();
  view->setActualClass(cls);
  auto untouched = platform::make<MthView>();

  // First replacement in the subclass: the previous implementation is the inherited one.
  platform::MethodImp old = cls.replaceMethod("tableView:didSelectRow:",
                                              [](Object&, const std::vector<Value>&) { return Value("replaced"); });
  ASSERT_TRUE(old);
  EXPECT_EQ(view->perform("tableView:didSelectRow:", {Value("a"), Value(1)}), Value("replaced"));
  // The returned implementation can be called on its own, given the object and the arguments.
  EXPECT_EQ(old(*view, {Value("a"), Value(1)}), Value("a#1"));
  EXPECT_EQ(untouched->perform("tableView:didSelectRow:", {Value("a"), Value(1)}), Value("a#1"));

  // Putting the old implementation back returns the "replaced" lambda, so replacement can be
  // undone.
  platform::MethodImp second = cls.replaceMethod("tableView:didSelectRow:", old);
  EXPECT_EQ(second(*view, {Value("a"), Value(1)}), Value("replaced"));
  EXPECT_EQ(view->perform("tableView:didSelectRow:", {Value("b"), Value(2)}), Value("b#2"));
  // A selector with no method to replace gives an empty result, yet the new method is added all
  // the same.
  EXPECT_FALSE(cls.replaceMethod("brandNew", [](Object&, const std::vector<Value>&) { return Value(1); }));
  EXPECT_TRUE(view->respondsToSelector("brandNew"));
  EXPECT_FALSE(untouched->respondsToSelector("brandNew"));
}

TEST(MethodsByName, InterceptionSeesArgumentsAndCanCallThrough) {
  const Class& cls = *Class::allocateClass("MthView_Intercepted", MthView::staticClass());
  auto view = platform::make<MthView>();
  view->setActualClass(cls);
  std::vector<std::vector<Value>> calls;
  cls.interceptMethod("tableView:didSelectRow:",
                      [&](Object& self, const std::vector<Value>& args, const platform::MethodImp& callThrough) {
                        // callThrough runs the implementation that was in place before
                        // interception, here the inherited one giving "t#9".
                        Value result = callThrough(self, args);
                        calls.push_back(args);
                        return Value(result.asString() + "!");
                      });
  EXPECT_EQ(view->perform("tableView:didSelectRow:", {Value("t"), Value(9)}), Value("t#9!"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<Value>{Value("t"), Value(9)}));

  // A selector without implementation: calling through forwards (here: unrecognized).
  cls.interceptMethod("newSignal:",
                      [&](Object& self, const std::vector<Value>& args, const platform::MethodImp& callThrough) {
                        calls.push_back(args);
                        // MthView does not forward, so calling through here raises as
                        // unrecognized, and the handler swallows that.
                        auto e = raised([&] { callThrough(self, args); });
                        EXPECT_TRUE(e);
                        return Value();
                      });
  // Interception alone makes the selector count as answered.
  EXPECT_TRUE(view->respondsToSelector("newSignal:"));
  view->perform("newSignal:", {Value()});
  EXPECT_EQ(calls.size(), 2u);
  // Other objects of the original class are untouched.
  EXPECT_EQ(platform::make<MthView>()->perform("tableView:didSelectRow:", {Value("t"), Value(9)}), Value("t#9"));
}

TEST(MethodsByName, ReplacingWhileCallingFromOtherThreadsIsSafe) {
  const Class& cls = *Class::allocateClass("MthView_Concurrent", MthView::staticClass());
  auto view = platform::make<MthView>();
  view->setActualClass(cls);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      while (!stop.load()) {
        // Each call must see either the original sum or the replacement, never anything else.
        Value v = view->perform("sumOf:and:and:", {Value(1), Value(2), Value(3)});
        EXPECT_TRUE(v == Value(6) || v == Value(60));
        ++calls;
      }
    });
  for (int i = 0; i < 200; ++i) {
    platform::MethodImp old =
        cls.replaceMethod("sumOf:and:and:", [](Object&, const std::vector<Value>&) { return Value(60); });
    // Restores the previous implementation, or an empty one if there was none.
    cls.replaceMethod("sumOf:and:and:", old ? old : platform::MethodImp());
  }
  while (calls.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : callers) t.join();
}

}  // namespace

namespace {

TEST(MethodsByName, DeclaredMethodsRecordTheirTypes) {
  const Class& view = MthView::staticClass();
  // Type codes for the void method touch: "v" return and no arguments.
  EXPECT_EQ(view.methodSignatureForSelector("touch"), (platform::MethodSignature{"v", {}}));
  EXPECT_FALSE(view.methodSignatureForSelector("touch")->returnsValue());
  // Each int64 return and parameter is stored as "q".
  EXPECT_EQ(view.methodSignatureForSelector("sumOf:and:and:"), (platform::MethodSignature{"q", {"q", "q", "q"}}));
  EXPECT_EQ(MthButton::staticClass().methodSignatureForSelector("touch")->returnType, "v") << "inherited";
  EXPECT_EQ(view.methodSignatureForSelector("nothing"), std::nullopt);
}

TEST(MethodsByName, AClassMayAnswerRespondsToSelectorItself) {
  const Class* cls = Class::allocateClass("MthSelective", MthView::staticClass());
  ASSERT_TRUE(cls);
  // args[0] holds the selector being asked about.
  cls->addMethod("respondsToSelector:",
                 [](Object&, const std::vector<Value>& args) { return Value(args[0].asString() == "imagined"); });
  platform::ObjectPtr object = cls->makeInstance();
  EXPECT_TRUE(object->respondsToSelector("imagined"));
  // A class that has its own responds-to method decides the answer alone, even for methods it
  // inherits.
  EXPECT_FALSE(object->respondsToSelector("touch")) << "its answer stands, whatever the table holds";
  EXPECT_TRUE(platform::make<MthView>()->respondsToSelector("touch"));
}

// A subclass that asked for a selector before finds what its superclass gains or loses after.
TEST(MethodsByName, ASubclassFollowsItsSuperclassesLaterChanges) {
  const Class* base = Class::allocateClass("MthLaterBase", MthView::staticClass());
  ASSERT_TRUE(base);
  const Class* sub = Class::allocateClass("MthLaterSub", *base);
  ASSERT_TRUE(sub);
  platform::ObjectPtr object = sub->makeInstance();
  EXPECT_FALSE(object->respondsToSelector("lateArrival"));
  // This lookup happens before any of the changes below, which must still reach the subclass
  // afterwards.
  EXPECT_EQ(object->perform("tableView:didSelectRow:", {Value("t"), Value(1)}), Value("t#1"));

  base->addMethod("lateArrival", [](Object&, const std::vector<Value>&) { return Value("late"); });
  EXPECT_TRUE(object->respondsToSelector("lateArrival")) << "added to the superclass after the subclass asked";
  EXPECT_EQ(object->perform("lateArrival"), Value("late"));

  // The subclass has no own method, so replacing on base changes what the subclass gets.
  base->replaceMethod("tableView:didSelectRow:", [](Object&, const std::vector<Value>&) { return Value("base"); });
  EXPECT_EQ(object->perform("tableView:didSelectRow:", {Value("t"), Value(1)}), Value("base"));
  base->interceptMethod("tableView:didSelectRow:",
                        [](Object& self, const std::vector<Value>& args, const platform::MethodImp& callThrough) {
                          // Wraps the replaced base version, giving "seen base".
                          return Value("seen " + callThrough(self, args).asString());
                        });
  EXPECT_EQ(object->perform("tableView:didSelectRow:", {Value("t"), Value(1)}), Value("seen base"));

  // Adding an empty implementation removes the method.
  base->addMethod("lateArrival", platform::MethodImp());
  EXPECT_FALSE(object->respondsToSelector("lateArrival")) << "removed from the superclass";
  EXPECT_FALSE(sub->instancesRespondToSelector("lateArrival"));
  // The method lookup comes back empty as well.
  EXPECT_FALSE(sub->methodForSelector("lateArrival"));
}

TEST(Protocols, AreDeclaredOnceAndAdoptedByClasses) {
  // Each entry gives a selector, whether it is required, and its signature.
  const platform::Protocol& delegate = platform::Protocol::declare(
      "MthDelegate", {{"view:didChange:", false, {"v", {"@", "@"}}}, {"viewShouldClose:", true, {"B", {"@"}}}});
  // Declaring a name that already exists returns the first protocol and ignores the new list.
  EXPECT_EQ(&platform::Protocol::declare("MthDelegate", {}), &delegate);
  EXPECT_EQ(platform::Protocol::named("MthDelegate"), &delegate);
  EXPECT_EQ(platform::Protocol::named("MthUnknown"), nullptr);
  ASSERT_TRUE(delegate.methodDescription("view:didChange:", false));
  // "view:didChange:" was declared not required, so asking for it as required finds nothing.
  EXPECT_EQ(delegate.methodDescription("view:didChange:", true), nullptr);
  EXPECT_EQ(delegate.methodDescription("viewShouldClose:", true)->signature.returnType, "B");

  MthView::staticClass().addProtocol(delegate);
  // Adding the same protocol twice raises nothing.
  MthView::staticClass().addProtocol(delegate);
  EXPECT_TRUE(platform::make<MthButton>()->conformsToProtocol(delegate)) << "subclasses conform too";
  // Only MthView and its subclasses adopted it.
  EXPECT_FALSE(platform::make<MthForwarder>()->conformsToProtocol(delegate));
}

}  // namespace
