/*
 * Keeps the tabs of each there in memory, reading them from the store on first use, and closes
 * their views on request. Public operations take the mutex and reach a there through stateOf,
 * which does that first read. Closing detaches views under the lock and calls them after it is
 * released.
 */
#include "cli-sdk/here/engine/engine.h"

#include <utility>

namespace cobble::engine {
namespace {

class emptyStore : public TabStore {
 public:
  Error Load(const std::string&, std::vector<Tab>&) override { return {}; }
  Error Save(const std::string&, const std::vector<Tab>&) override { return {}; }
};

}  // namespace

Engine::Engine(Config c) : cfg(WithDefaults(std::move(c))) {
  std::tie(ctx, cancel) = WithCancel(Context::Background());
}

Engine::~Engine() { cancel(); }

Config Engine::WithDefaults(Config c) {
  if (!c.Store) c.Store = std::make_shared<emptyStore>();
  return c;
}

thereState& Engine::stateOf(const std::string& there) {
  thereState& state = theres[there];
  if (state.loaded) return state;
  // Set before the read, so a failing Load is not tried again.
  state.loaded = true;
  std::vector<Tab> saved;
  if (Error err = cfg.Store->Load(there, saved)) {
    cfg.Logger.Warn("loading saved tabs failed; starting empty", {{"there", there}, {"err", err}});
  }
  // Only the there's own tabs with an ID count, and no more than the limit.
  for (Tab& t : saved) {
    if (state.tabs.size() >= static_cast<size_t>(kMaxTabs)) break;
    if (t.ID.empty() || t.There != there) continue;
    state.tabs.push_back(tab{std::move(t)});
  }
  return state;
}

Error Engine::CloseGroup(const std::string& there) {
  std::vector<std::shared_ptr<View>> views;
  {
    MutexLock lock(mu);
    for (tab& t : stateOf(there).tabs) {
      // Leaving null behind means a second CloseGroup finds nothing to close.
      if (t.view) views.push_back(std::exchange(t.view, nullptr));
    }
  }
  std::vector<Error> errs;
  for (const std::shared_ptr<View>& view : views) errs.push_back(view->Close());
  return Join(std::move(errs));
}

void Engine::Shutdown() {
  cancel();
  std::vector<std::string> names;
  {
    MutexLock lock(mu);
    // Names are copied because CloseGroup takes mu itself.
    for (const auto& entry : theres) names.push_back(entry.first);
  }
  for (const std::string& there : names) CloseGroup(there).Ignore();
}

Error Engine::Attach(const std::string& there, Tab t, std::shared_ptr<View> view) {
  MutexLock lock(mu);
  thereState& state = stateOf(there);
  // Saved tabs count too: with 16 loaded, the first Attach fails, and the engine does not close
  // the rejected view.
  if (state.tabs.size() >= static_cast<size_t>(kMaxTabs)) return ErrTabLimit;
  t.There = there;
  state.tabs.push_back(tab{std::move(t), std::move(view)});
  return {};
}

std::vector<Tab> Engine::Tabs(const std::string& there) {
  MutexLock lock(mu);
  std::vector<Tab> out;
  // Copying a tab into a Tab slices off its view.
  for (const tab& t : stateOf(there).tabs) out.push_back(t);
  return out;
}

}  // namespace cobble::engine
