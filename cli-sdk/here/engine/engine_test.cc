/*
 * Tests the engine against an in-memory store and views that count their closes. Each test builds
 * its own engine, fills it through the store or Attach, then checks the tabs, loads, log lines and
 * close counts that result. The fixture shares its store with the engine, so a test can prepare
 * saved tabs beforehand and count reads afterwards. One view calls back into the engine from
 * another thread to show that closing happens outside the lock.
 */
#include "cli-sdk/here/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cobble::engine {
namespace {

using ::testing::HasSubstr;

class fakeStore : public TabStore {
 public:
  Error Load(const std::string& there, std::vector<Tab>& tabs) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++loads_[there];
    // The tabs are filled in even when an error is returned, which is how a partly failed read is
    // played out. A there that was never Put gives no tabs and success.
    tabs = saved_[there];
    return fail_[there];
  }
  Error Save(const std::string&, const std::vector<Tab>&) override {
    // None of the operations tested here may save, so a call to Save fails the running test.
    ADD_FAILURE() << "the engine saved tabs";
    return {};
  }
  void Put(const std::string& there, std::vector<Tab> tabs, Error err = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    saved_[there] = std::move(tabs);
    fail_[there] = std::move(err);
  }
  int Loads(const std::string& there) {
    std::lock_guard<std::mutex> lock(mu_);
    return loads_[there];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Tab>> saved_;
  std::map<std::string, Error> fail_;
  std::map<std::string, int> loads_;
};

class fakeView : public View {
 public:
  explicit fakeView(Error err = {}) : err_(std::move(err)) {}
  Error Close() override {
    ++closes;
    return err_;
  }
  std::atomic<int> closes{0};

 private:
  Error err_;
};

class EngineTest : public ::testing::Test {
 protected:
  Config Cfg() {
    return {.Store = store_,
            .Logger = log::Logger::TextTo([this](std::string_view l) { logs_.emplace_back(l); },
                                          log::Level::kDebug)};
  }
  std::shared_ptr<fakeStore> store_ = std::make_shared<fakeStore>();
  std::vector<std::string> logs_;
};

// Two CloseGroup calls and one Tabs call must cause a single Load and a single warning, although
// that Load failed.
TEST_F(EngineTest, UnseenThereReadsSavedTabsOnceAndLogsAFailedRead) {
  const Error broken = Error::New("store: disk on fire");
  store_->Put("box", {{.ID = "1", .There = "box", .URL = "http://box/"}}, broken);
  Engine eng(Cfg());
  EXPECT_TRUE(eng.CloseGroup("box").ok());
  EXPECT_TRUE(eng.CloseGroup("box").ok());
  EXPECT_EQ(store_->Loads("box"), 1);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], HasSubstr("level=WARN msg=\"loading saved tabs failed; starting empty\" "
                                  "there=box err=\"store: disk on fire\""));
  // What the failing read returned is still used.
  EXPECT_EQ(eng.Tabs("box"), (std::vector<Tab>{{.ID = "1", .There = "box", .URL = "http://box/"}}));
  EXPECT_EQ(store_->Loads("box"), 1);
}

TEST_F(EngineTest, SavedTabsKeepOnlyTheTheresOwnWithIDsUpToTheLimit) {
  std::vector<Tab> saved;
  std::vector<Tab> want;
  for (int i = 0; i < 20; ++i) {
    Tab t{.ID = "t" + std::to_string(i), .There = "box", .URL = "http://box/", .Name = ""};
    saved.push_back(t);
    if (want.size() < static_cast<size_t>(kMaxTabs)) want.push_back(t);
    // The strays sit among the first valid tabs: 22 are saved, and t0 to t15 must remain. If the
    // strays used up places, the result would end at t13.
    if (i == 2) saved.push_back({.ID = "x", .There = "web", .URL = "http://web/"});
    if (i == 5) saved.push_back({.ID = "", .There = "box", .URL = "http://box/empty"});
  }
  store_->Put("box", saved);
  Engine eng(Cfg());
  EXPECT_EQ(eng.Tabs("box"), want);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(EngineTest, AttachStopsAtTheTabLimit) {
  Engine eng(Cfg());
  for (int i = 0; i < kMaxTabs; ++i) {
    ASSERT_TRUE(eng.Attach("box", {.ID = std::to_string(i)}, std::make_shared<fakeView>()).ok());
  }
  // The seventeenth tab must be refused without changing the sixteen already held.
  Error err = eng.Attach("box", {.ID = "17"}, std::make_shared<fakeView>());
  EXPECT_TRUE(Is(err, ErrTabLimit));
  EXPECT_EQ(err.Text(), "tab limit reached: a there can have at most 16 tabs");
  EXPECT_EQ(eng.Tabs("box").size(), static_cast<size_t>(kMaxTabs));
  // The tabs were attached with an empty There, so this value was set by Attach.
  EXPECT_EQ(eng.Tabs("box")[0].There, "box");
}

TEST_F(EngineTest, CloseGroupClosesEachViewOnceAndJoinsFailures) {
  Engine eng(Cfg());
  const Error refused = Error::New("view: refused to close");
  auto a = std::make_shared<fakeView>();
  auto b = std::make_shared<fakeView>(refused);
  auto other = std::make_shared<fakeView>();
  ASSERT_TRUE(eng.Attach("box", {.ID = "a"}, a).ok());
  ASSERT_TRUE(eng.Attach("box", {.ID = "b"}, b).ok());
  ASSERT_TRUE(eng.Attach("web", {.ID = "c"}, other).ok());

  Error err = eng.CloseGroup("box");
  EXPECT_TRUE(Is(err, refused));
  // The success from the first view must leave no trace in the joined text.
  EXPECT_EQ(err.Text(), "view: refused to close");
  // The refusing view was detached as well, so its error does not come back and it is not closed
  // again.
  EXPECT_TRUE(eng.CloseGroup("box").ok());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(other->closes, 0);
  EXPECT_EQ(eng.Tabs("box").size(), 2u);  // the tabs stay, without views
}

// A view whose Close reads the engine from another thread: it would wait for ever if the
// engine held its mutex while closing views.
class readingView : public View {
 public:
  explicit readingView(Engine* eng) : eng_(eng) {}
  Error Close() override {
    // A separate thread is needed because Tabs has to take the engine mutex while CloseGroup is
    // still inside Close.
    auto read = std::async(std::launch::async, [this] { return eng_->Tabs("box").size(); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the engine mutex was held while closing a view";
      // Returning would not help: the destructor of a future from std::async waits for its task.
      std::abort();  // the reader can never finish; end here rather than hang
    }
    seen = read.get();
    return {};
  }
  size_t seen = 0;

 private:
  Engine* eng_;
};

TEST_F(EngineTest, ShutdownEndsTheLifetimeAndClosesEveryTheresViewsOutsideTheLock) {
  Engine eng(Cfg());
  auto reading = std::make_shared<readingView>(&eng);
  // Shutdown returns nothing, so this error must simply vanish without keeping other views open.
  auto web = std::make_shared<fakeView>(Error::New("ignored"));
  ASSERT_TRUE(eng.Attach("box", {.ID = "a"}, reading).ok());
  ASSERT_TRUE(eng.Attach("web", {.ID = "b"}, web).ok());
  EXPECT_FALSE(eng.Lifetime().Done());

  eng.Shutdown();
  EXPECT_TRUE(eng.Lifetime().Done());
  // The tab is still listed while its view closes, hence one and not zero.
  EXPECT_EQ(reading->seen, 1u);
  EXPECT_EQ(web->closes, 1);
  // A repeated Shutdown must find no views left to close.
  eng.Shutdown();
  EXPECT_EQ(web->closes, 1);
}

// An empty Config must be enough to run an engine: reading and closing an unknown there both
// succeed.
TEST(EngineDefaultsTest, NoStoreMeansNoSavedTabs) {
  Engine eng(Config{});
  EXPECT_TRUE(eng.Tabs("box").empty());
  EXPECT_TRUE(eng.CloseGroup("box").ok());
}

}  // namespace
}  // namespace cobble::engine
