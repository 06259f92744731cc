// The web-tab engine: per there, the tabs of embedded web views that browse the there, with
// their saved form in a TabStore. This program never creates an engine; what is here is what an
// account's shutdown needs of one (CloseGroup, Shutdown) and the little that makes an engine
// usable on its own (Attach, Tabs).
//
// Thread-safety: every Engine operation may be called from any thread. The engine mutex is held
// while tabs are looked up or changed, and across the store's Load; never while a view closes.
#ifndef COBBLE_CLI_SDK_HERE_ENGINE_ENGINE_H_
#define COBBLE_CLI_SDK_HERE_ENGINE_ENGINE_H_

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"

namespace cobble::engine {

// The most tabs one there can have.
inline constexpr int kMaxTabs = 16;

// What adding a tab beyond kMaxTabs fails with. Made once, so it can be matched by identity.
inline const Error ErrTabLimit =
    Error::New("tab limit reached: a there can have at most " + std::to_string(kMaxTabs) + " tabs");

// The stored form of a tab.
struct Tab {
  std::string ID{};
  std::string There{};
  std::string URL{};
  std::string Name{};

  bool operator==(const Tab&) const = default;
};

constexpr auto JSONFields(const Tab*) {
  return std::make_tuple(json::Field("id", &Tab::ID), json::Field("there", &Tab::There),
                         json::Field("url", &Tab::URL),
                         json::Field("name", &Tab::Name, json::kOmitEmpty));
}

// An open embedded web view.
class View {
 public:
  virtual ~View() = default;
  // Closes the view; called at most once per attached view by the engine.
  virtual Error Close() = 0;
};

// Where a there's tabs are kept between runs.
class TabStore {
 public:
  virtual ~TabStore() = default;
  // Fills `tabs` with the saved tabs of `there`. On failure returns the error and leaves in
  // `tabs` whatever could be read (possibly nothing), which the engine still uses.
  virtual Error Load(const std::string& there, std::vector<Tab>& tabs) = 0;
  virtual Error Save(const std::string& there, const std::vector<Tab>& tabs) = 0;
};

struct Config {
  // Default: a store that holds nothing and keeps nothing.
  std::shared_ptr<TabStore> Store{};
  // Default: discards everything.
  log::Logger Logger{};
};

// A tab and its open view, if any.
struct tab : Tab {
  std::shared_ptr<View> view{};
};

class cookieSync;  // the there's cookie synchroniser; no part of this program makes one

struct thereState {
  bool loaded = false;  // the saved tabs were read
  std::vector<tab> tabs{};
  std::shared_ptr<cookieSync> sync{};
};

class Engine {
 public:
  explicit Engine(Config cfg);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Closes the open views of `there` in tab order and detaches them; the tabs stay and nothing
  // is saved. A there never seen before has its saved tabs read first (once; a failing read is
  // logged at warn level and the engine goes on with what was read). Returns the views' close
  // errors joined, or success.
  Error CloseGroup(const std::string& there) EXCLUDES(mu);

  // Ends the engine's lifetime context and closes the views of every there it knows; their
  // close errors are dropped.
  void Shutdown() EXCLUDES(mu);

  // Adds `t` with its open `view` to `there` (t.There is set to it). Fails with ErrTabLimit
  // when the there already holds kMaxTabs tabs. Nothing is saved.
  Error Attach(const std::string& there, Tab t, std::shared_ptr<View> view) EXCLUDES(mu);

  // The stored form of the there's tabs, in order.
  std::vector<Tab> Tabs(const std::string& there) EXCLUDES(mu);

  // Ends when Shutdown is called.
  const Context& Lifetime() const { return ctx; }

 private:
  static Config WithDefaults(Config cfg);
  thereState& stateOf(const std::string& there) REQUIRES(mu);

  const Config cfg;  // constant after construction
  Context ctx;
  CancelFunc cancel;
  Mutex mu;
  std::map<std::string, thereState> theres GUARDED_BY(mu);
};

}  // namespace cobble::engine

#endif  // COBBLE_CLI_SDK_HERE_ENGINE_ENGINE_H_
