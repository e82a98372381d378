/*
 * Exercises the framework: the single-answer rule of Responder, state managed by type, event
 * delivery, the Runtime's workers and blocking tasks, guarded threads, command routing and setup.
 * Recorded is the common probe. Its responder appends each answer under a mutex and wakes wait,
 * which gives up after ten seconds, so a lost answer fails a test instead of hanging it. Most
 * tests build an App through build_app, often with acl_context, and drive it through call, which
 * invokes one command and waits for the first answer. The Runtime tests hold tasks on promises and
 * shared futures to fix the order in which things happen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/thread.hpp"
#include "framework/vesko.hpp"

namespace tvx::vesko {
namespace {

struct Recorded {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<Answer>> answers;

  // The callback captures this, so Recorded must outlive every responder it hands out. Dropped
  // responders still call back with nullopt.
  Responder responder() {
    return Responder([this](std::optional<Answer> a) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
      cv.notify_all();
    });
  }
  std::optional<Answer> wait() {
    std::unique_lock lock(mutex);
    // Returns only the first answer; later ones stay in answers for the test to inspect.
    bool got = cv.wait_for(lock, std::chrono::seconds(10), [&] { return !answers.empty(); });
    EXPECT_TRUE(got);
    return got ? answers.front() : std::nullopt;
  }
};

App build_app(Builder builder = Builder(), Context context = Context()) {
  auto app = builder.build(std::move(context));
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

TEST(Responder, AnswersOnceWhicheverCopyIsFirst) {
  Recorded rec;
  {
    Responder r = rec.responder();
    Responder copy = r;
    // The copy answers first, so value 1 wins. The reject and the second resolve are ignored, and
    // leaving the scope adds no null answer because done is already set.
    copy.resolve(1);
    r.reject("late");
    copy.resolve(2);
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(rec.answers.size(), 1u);
  ASSERT_TRUE(rec.answers[0].has_value());
  EXPECT_TRUE(rec.answers[0]->ok);
  EXPECT_EQ(rec.answers[0]->value, 1);
}

TEST(Responder, LastCopyDroppedUnansweredTellsTheCaller) {
  Recorded rec;
  { Responder r = rec.responder(); }
  ASSERT_EQ(rec.answers.size(), 1u);
  EXPECT_FALSE(rec.answers[0].has_value());
}

TEST(Responder, RacingAnswersFromManyThreadsGiveOne) {
  Recorded rec;
  {
    Responder r = rec.responder();
    std::vector<std::thread> threads;
    // Each thread owns a copy. Exactly one of the eight resolves is recorded, and which one is not
    // fixed.
    for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.resolve(i); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(rec.answers.size(), 1u);
}

struct Counter {
  explicit Counter(int v) : value(v) {}
  int value;
};

TEST(AppHandle, ManagedStateIsLookedUpByTypeAndKeepsTheFirst) {
  App app = build_app();
  AppHandle h = app.handle();
  EXPECT_EQ(h.try_state<Counter>(), nullptr);
  EXPECT_THROW(h.state<Counter>(), std::logic_error);
  // The first manage builds Counter(1). The second, with 2, is refused, and the first value is
  // visible through the copied handle.
  EXPECT_TRUE(h.manage<Counter>(1));
  EXPECT_FALSE(h.manage<Counter>(2));
  AppHandle clone = h;
  EXPECT_EQ(clone.state<Counter>().value, 1);
  EXPECT_EQ(h.try_state<std::string>(), nullptr);
}

TEST(AppHandle, EmitReachesPagesAndListenersOfThatName) {
  App app = build_app();
  AppHandle h = app.handle();
  std::vector<std::string> page, listener;
  auto sink = app.add_page_sink(
      [&](const std::string& e, const Json& p) { page.push_back(e + " " + p.dump()); });
  auto id =
      h.listen("a-b", [&](const std::string&, const Json& p) { listener.push_back(p.dump()); });

  // The dump keeps insertion order, "z" before "a", as the expectations below rely on.
  ASSERT_TRUE(h.emit("a-b", Json{{"z", 1}, {"a", 2}}).has_value());
  ASSERT_TRUE(h.emit("other", 3).has_value());
  h.unlisten(id);
  ASSERT_TRUE(h.emit("a-b", 4).has_value());
  app.remove_page_sink(sink);
  ASSERT_TRUE(h.emit("a-b", 5).has_value());

  // The page sees "a-b", "other", then "a-b 4" after the listener left, and nothing of 5 after its
  // own removal.
  EXPECT_EQ(page, (std::vector<std::string>{"a-b {\"z\":1,\"a\":2}", "other 3", "a-b 4"}));
  EXPECT_EQ(listener, (std::vector<std::string>{"{\"z\":1,\"a\":2}"}));
}

TEST(AppHandle, EmitRefusesBadNamesAndUnwritablePayloads) {
  App app = build_app();
  int delivered = 0;
  app.add_page_sink([&](const std::string&, const Json&) { ++delivered; });
  // The empty name, the space, the dot and the non-ASCII bytes each fail the name check before any
  // delivery.
  for (const char* name : {"", "has space", "dot.name", "ünï"}) {
    auto r = app.handle().emit(name, 1);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message,
              "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  EXPECT_TRUE(app.handle().emit("ok:name/with_all-kinds", 1).has_value());
  // A string that is not valid UTF-8 cannot be dumped, so emit refuses it before reaching a
  // receiver. delivered therefore counts only the good-name emit.
  EXPECT_FALSE(app.handle().emit("bad-utf8", Json(std::string("\xff\xfe"))).has_value());
  EXPECT_EQ(delivered, 1);
}

TEST(AppHandle, ListenerMayEmitAgainWithoutDeadlock) {
  App app = build_app();
  AppHandle h = app.handle();
  int second = 0;
  // The nested emit runs on the same thread inside the outer delivery; the recursive delivery lock
  // lets it through.
  h.listen("first", [&](const std::string&, const Json&) { (void)h.emit("second", 1); });
  h.listen("second", [&](const std::string&, const Json&) { ++second; });
  ASSERT_TRUE(h.emit("first", 0).has_value());
  EXPECT_EQ(second, 1);
}

TEST(Runtime, TasksRunSideBySideAndAFaultingTaskLeavesItsWorker) {
  Runtime rt(2);
  std::promise<void> a_started, b_done;
  std::promise<void> release;
  auto released = release.get_future().share();
  rt.spawn([&] {
    a_started.set_value();
    released.wait();
  });
  // Waits until the first task holds one of the two workers.
  a_started.get_future().wait();
  // With one worker blocked, the other still takes tasks, also after a fault.
  rt.spawn([] { throw std::runtime_error("task fault"); });
  rt.spawn([&] { b_done.set_value(); });
  EXPECT_EQ(b_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  rt.shutdown();
}

TEST(Runtime, ShutdownReleasesQueuedTasksUnrun) {
  Runtime rt(1);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  // Holds the only worker, so the next task can only queue.
  rt.spawn([&] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  Recorded rec;
  // The responder in the capture answers nullopt when the queued task is destroyed without
  // running.
  rt.spawn([&ran, r = rec.responder()] {
    ++ran;
    r.resolve(1);
  });
  std::thread stopper([&] { rt.shutdown(); });
  // The pause lets shutdown start while the worker is still busy; shutdown then waits for that
  // task to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 0);
  ASSERT_EQ(rec.answers.size(), 1u);
  EXPECT_FALSE(rec.answers[0].has_value());
  // After shutdown, spawn drops the task without running it, so ran stays 0.
  rt.spawn([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
}

// Signals when the thread that first touched it ends, after everything that
// thread ran, its worker loop included.
struct ThreadExit {
  // A raw pointer, because the promise lives on the test's stack and outlives the thread.
  std::promise<void>* exited;
  ~ThreadExit() { exited->set_value(); }
};

TEST(Runtime, ShutdownFromSeveralThreadsAtOnceWaitsOnceForEachWorker) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt(4);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
      rt.spawn([&] {
        ++started;
        released.wait();
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    // Every caller returns only once the running tasks have ended.
    std::atomic<int> returned{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 3; ++i) {
      stoppers.emplace_back([&] {
        rt.shutdown();
        ++returned;
      });
    }
    release.set_value();
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(returned.load(), 3);
  }
}

// Blocking tasks run beside the workers: however many of them wait, a quick
// task still finds a worker. A shutdown waits for them too, and a blocking
// task spawned after it is released unrun.
TEST(Runtime, BlockingTasksLeaveTheWorkersFree) {
  Runtime rt(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawn_blocking([&] {
      ++waiting;
      released.wait();
      ++ended;
    });
  }
  while (waiting.load() < 8) std::this_thread::yield();
  std::promise<void> quick;
  rt.spawn([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::atomic<bool> shut{false};
  std::thread stopper([&] {
    rt.shutdown();
    shut = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shutdown is still waiting for the eight blocked tasks.
  EXPECT_FALSE(shut.load());
  release.set_value();
  stopper.join();
  EXPECT_EQ(ended.load(), 8);
  Recorded rec;
  // Spawned after shutdown, the task is released unrun: ended stays 8 and its responder answers
  // nullopt.
  rt.spawn_blocking([&ended, r = rec.responder()] {
    ++ended;
    r.resolve(1);
  });
  EXPECT_EQ(ended.load(), 8);
  ASSERT_EQ(rec.answers.size(), 1u);
  EXPECT_FALSE(rec.answers[0].has_value());
}

TEST(Runtime, ATaskMayShutDownOrDestroyItsOwnRunTime) {
  // On a worker and on a thread of its own alike.
  for (const bool blocking : {false, true}) {
    auto spawn = [blocking](Runtime& rt, Runtime::Task task) {
      if (blocking) {
        rt.spawn_blocking(std::move(task));
      } else {
        rt.spawn(std::move(task));
      }
    };
    // Shut down from a task, destroyed by its owner while that task still runs.
    {
      auto rt = std::make_unique<Runtime>(2);
      std::promise<void> shut, destroyed, exited;
      auto destroyed_future = destroyed.get_future().share();
      // A raw pointer is captured because the owner resets rt while this task is still running.
      spawn(*rt, [&, raw = rt.get()] {
        // A thread_local is destroyed when its thread ends, which signals exited only after the
        // worker loop has returned.
        thread_local ThreadExit on_exit{&exited};
        raw->shutdown();
        shut.set_value();
        destroyed_future.wait();
      });
      shut.get_future().wait();
      rt.reset();
      destroyed.set_value();
      // The thread must end, not wait on the destroyed run time's lock.
      EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << blocking;
    }
    // Destroyed by a task of its own: the last owner of an application may be
    // a task that lets go of its handle.
    {
      auto* rt = new Runtime(2);
      std::promise<void> exited;
      spawn(*rt, [&, rt] {
        thread_local ThreadExit on_exit{&exited};
        // The task deletes the Runtime it runs on, and its thread must still end.
        delete rt;
      });
      EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << blocking;
    }
  }
}

TEST(GuardedThread, ResultFaultAndStack) {
  // The config gives the thread name, stack size, and whether a fault is printed to stderr.
  auto ok = spawn_guarded_thread({"worker", 8 * 1024 * 1024, true}, [] {
    // Uses most of an 8 MiB stack: fails with a 2 MiB default.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof(big) - 1] = 2;
    return big[0] + big[sizeof(big) - 1];
  });
  ASSERT_TRUE(ok.has_value());
  auto joined = ok->join();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, 3);

  testing::internal::CaptureStderr();
  // An empty name is reported as '<unnamed>' in the printed fault.
  auto bad = spawn_guarded_thread({"", 2 * 1024 * 1024, true},
                                  []() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad.has_value());
  auto fault = bad->join();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error().description, "boom");
  EXPECT_EQ(err, "thread '<unnamed>' panicked: boom\n");

  testing::internal::CaptureStderr();
  // With printing off nothing reaches stderr, and a thrown int is described as "unknown fault".
  auto quiet = spawn_guarded_thread({"q", 2 * 1024 * 1024, false}, [] { throw 7; });
  ASSERT_TRUE(quiet.has_value());
  auto quiet_fault = quiet->join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(quiet_fault.has_value());
  EXPECT_EQ(quiet_fault.error().description, "unknown fault");
}

TEST(GuardedThread, ImpossibleStackIsAnErrorNotAFault) {
  // Half the address space cannot be a stack, so spawn returns an error instead of starting a
  // thread that faults.
  auto r = spawn_guarded_thread({"huge", ~std::size_t(0) / 2, true}, [] {});
  EXPECT_FALSE(r.has_value());
}

struct Backend : PluginBackend {
  bool handle(const std::string& command, Invoke& invoke) override {
    // Returning false for other commands lets invoke answer "not found", as the dialog|nope case
    // expects.
    if (command != "open") return false;
    invoke.responder.resolve("opened " + invoke.args.value("path", std::string()));
    return true;
  }
};

Context acl_context() {
  Context c;
  c.access = [](std::string_view cmd, const InvokeAccess& access) {
    // A default InvokeAccess passes this check: the cases with {} succeed.
    return access.window == "main" && access.local_origin && cmd != "plugin:dialog|save";
  };
  return c;
}

std::optional<Answer> call(App& app, const std::string& cmd, Json args = Json::object(),
                           InvokeAccess access = {}) {
  Recorded rec;
  app.invoke(cmd, std::move(args), std::move(access), rec.responder());
  return rec.wait();
}

TEST(Invoke, RoutesThroughAclPluginsAndHandler) {
  Builder b;
  b.plugin(dialog_plugin()).plugin(fs_plugin());
  std::vector<std::string> seen;
  b.invoke_handler([&](Invoke inv) {
    seen.push_back(inv.cmd);
    if (inv.cmd != "mine") return false;
    inv.responder.resolve(inv.args);
    return true;
  });
  App app = build_app(std::move(b), acl_context());
  app.set_plugin_backend("dialog", std::make_shared<Backend>());

  struct Case {
    std::string cmd;
    InvokeAccess access;
    bool ok;
    Json value;
  };
  InvokeAccess other_window;
  other_window.window = "second";
  InvokeAccess remote;
  remote.local_origin = false;
  // Each case names the command, the caller's access, and the expected ok flag and value; every
  // call sends args {"path":"p"}.
  const std::vector<Case> cases = {
      {"mine", {}, true, Json{{"path", "p"}}},
      {"theirs", {}, false, "Command theirs not found"},
      {"plugin:dialog|open", {}, true, "opened p"},
      {"plugin:dialog|open", other_window, false, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|open", remote, false, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|save", {}, false, "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:dialog|nope", {}, false, "Command plugin:dialog|nope not found"},
      {"plugin:fs|read_file",
       {},
       false,
       "Command plugin:fs|read_file is not available in this front end"},
      {"plugin:nobody|x", {}, false, "Command plugin:nobody|x not found"},
  };
  for (const auto& c : cases) {
    auto answer = call(app, c.cmd, Json{{"path", "p"}}, c.access);
    ASSERT_TRUE(answer.has_value()) << c.cmd;
    EXPECT_EQ(answer->ok, c.ok) << c.cmd;
    EXPECT_EQ(answer->value, c.value) << c.cmd;
  }
  // The handler sees only the application's own commands.
  EXPECT_EQ(seen, (std::vector<std::string>{"mine", "theirs"}));
}

TEST(Invoke, WithoutAccessTablesEveryPluginCallIsRefused) {
  Builder b;
  b.plugin(dialog_plugin());
  App app = build_app(std::move(b));
  // A default Context has no access function, so the ACL refuses even a registered plug-in.
  auto answer = call(app, "plugin:dialog|message");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value, "Command plugin:dialog|message not allowed by ACL");
}

TEST(Invoke, EventPluginEmitsToPages) {
  App app = build_app(Builder(), acl_context());
  std::vector<std::string> page;
  app.add_page_sink([&](const std::string& e, const Json& p) { page.push_back(e + p.dump()); });
  auto listen = call(app, "plugin:event|listen", Json{{"event", "x"}});
  ASSERT_TRUE(listen && listen->ok);
  // The listen id comes from the shared counter and arrives as an unsigned number.
  EXPECT_TRUE(listen->value.is_number_unsigned());
  auto emitted = call(app, "plugin:event|emit", Json{{"event", "x"}, {"payload", {1, 2}}});
  ASSERT_TRUE(emitted && emitted->ok);
  // The sink records the event name followed by the dumped payload.
  EXPECT_EQ(page, (std::vector<std::string>{"x[1,2]"}));
}

// The library copies a value by recursion, one frame per level: a call's
// arguments reach the handler, a task it starts, and the page's event
// receivers as the very tree the front end parsed. Moving a value keeps its
// elements where they are, so their addresses tell a move from a copy.
TEST(Invoke, ArgumentsTravelWithoutACopy) {
  Builder b;
  std::promise<const Json*> in_task;
  b.invoke_handler([&in_task](Invoke inv) {
    AppHandle app = inv.app;
    // inv is moved into the task, so its argument tree moves along and is not copied.
    app.spawn([&in_task, call = std::move(inv)] {
      in_task.set_value(&call.args["x"][0]);
      call.responder.resolve(nullptr);
    });
    return true;
  });
  App app = build_app(std::move(b), acl_context());

  Json args = {{"x", {{1}, {2}}}};
  // The element's address is taken before the move, for comparison in the task.
  const Json* element = &args["x"][0];
  auto answer = call(app, "mine", std::move(args));
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(in_task.get_future().get(), element);

  const Json* delivered = nullptr;
  app.add_page_sink([&](const std::string&, const Json& payload) { delivered = &payload[0]; });
  Json event = {{"event", "x"}, {"payload", {{1}, {2}}}};
  element = &event["payload"][0];
  auto emitted = call(app, "plugin:event|emit", std::move(event));
  ASSERT_TRUE(emitted && emitted->ok);
  EXPECT_EQ(delivered, element);
}

TEST(App, SetupRunsOnceAndWrapsItsError) {
  int runs = 0;
  Builder b;
  // The state managed before the failure stays after setup fails.
  b.setup([&](AppHandle& h) -> Expected<void, Error> {
    ++runs;
    EXPECT_TRUE(h.manage<Counter>(5));
    return unexpected(Error{"no port"});
  });
  App app = build_app(std::move(b));
  auto first = app.run_setup();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "Failed to setup app: no port");
  // The second run_setup succeeds without running the hook again.
  EXPECT_TRUE(app.run_setup().has_value());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(app.handle().state<Counter>().value, 5);
}

TEST(Builder, RefusesTwoPluginsWithOneIdentifier) {
  Builder b;
  b.plugin(dialog_plugin()).plugin(fs_plugin()).plugin(dialog_plugin());
  auto app = b.build(Context());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "plugin dialog is already registered");
}

struct FakeFrontEnd : FrontEnd {
  int run(App& app) override {
    EXPECT_TRUE(app.run_setup().has_value());
    Recorded rec;
    app.invoke("echo", Json{{"v", 1}}, {}, rec.responder());
    auto answer = rec.wait();
    // The echo handler returns the args, so success gives 1 + 40 = 41 and any other outcome -1.
    return answer && answer->ok ? answer->value["v"].get<int>() + 40 : -1;
  }
};

TEST(App, FrontEndDrivesSetupAndCallsOnTheRunTime) {
  Builder b;
  std::thread::id setup_thread;
  b.setup([&](AppHandle&) -> Expected<void, Error> {
    setup_thread = std::this_thread::get_id();
    return {};
  });
  b.invoke_handler([](Invoke inv) {
    AppHandle h = inv.app;
    // Answers from a runtime task while the front end waits in rec.wait.
    h.spawn([inv] { inv.responder.resolve(inv.args); });
    return true;
  });
  App app = build_app(std::move(b));
  FakeFrontEnd fe;
  EXPECT_EQ(app.run(fe), 41);
  // Setup ran on the thread that called app.run.
  EXPECT_EQ(setup_thread, std::this_thread::get_id());
}

TEST(AppDeathTest, FaultOnTheMainThreadExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Faulty : FrontEnd {
    int run(App&) override { throw std::runtime_error("main fault"); }
  };
  EXPECT_EXIT(
      {
        App app = build_app();
        Faulty fe;
        app.run(fe);
      },
      testing::ExitedWithCode(101), "thread 'main' panicked: main fault");
}

}  // namespace
}  // namespace tvx::vesko
