// What scripts/coroutine-shapes must find (the lines marked "caught") and must let pass (the
// others). It checks itself against this file before it reads the sources, so a matcher that a
// new clang-query no longer understands fails the run instead of finding nothing.

#include <coroutine>
#include <memory>
#include <string>

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

template <typename T>
struct Ready {
  T value;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() { return value; }
};

template <typename F>
Ready<int> run(F work) {
  return {work()};
}

struct Outcome {
  std::string text;
  bool done;
};

Ready<std::string> finish(std::string why) {
  return {why};
}
Ready<std::string> finish_with(Outcome outcome) {
  return {outcome.text};
}

Task aggregates() {
  Outcome held{co_await finish("a"), false};               // caught
  auto inside = co_await finish_with(Outcome{"b", true});  // caught
  auto named = co_await finish("c");
  Outcome built{named, true};
  int scalar = co_await run([] { return 1; }) + int{2};  // a number in braces holds nothing
  auto sized = co_await finish(std::string(std::size_t{3}, 'x'));
  (void)held;
  (void)inside;
  (void)built;
  (void)scalar;
  (void)sized;
}

Task captures() {
  std::string text = "a";
  auto shared = std::make_shared<int>(1);
  int a = co_await run([text] { return static_cast<int>(text.size()); });         // caught
  int b = co_await run([copy = text] { return static_cast<int>(copy.size()); });  // caught
  int c = co_await run([=] { return static_cast<int>(text.size()); });            // caught
  int d = co_await run([&, shared] { return *shared; });                          // caught
  int e = co_await run([&] { return static_cast<int>(text.size()); });
  int f = co_await run([&text] { return static_cast<int>(text.size()); });
  int g = co_await run([&alias = text] { return static_cast<int>(alias.size()); });
  auto outside = [text] { return static_cast<int>(text.size()); };
  int h = co_await run(outside);
  (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g, (void)h;
}

Task conditionals(bool which) {
  int a = which ? co_await run([] { return 1; }) : 2;  // caught
  int b = which ?: co_await run([] { return 1; });     // caught
  int named = co_await run([] { return 1; });
  int c = which ? named : 2;
  (void)a, (void)b, (void)c;
}

// A lambda's body is a function of its own: what it builds is no part of the coroutine.
Task lambda_bodies() {
  int a = co_await run([] {
    Outcome inner{"a", true};
    return inner.done ? 1 : 2;
  });
  Outcome after{"b", [] { return true; }()};
  auto nested = []() -> Task { co_await finish_with({"c", true}); };  // caught
  (void)a;
  (void)after;
  (void)nested;
}
