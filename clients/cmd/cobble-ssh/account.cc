// The choice of account from the desktop app's account list.
#include <tuple>

#include "base/format.h"
#include "base/json.h"
#include "cli-sdk/here/platform/path.h"
#include "clients/cmd/cobble-ssh/cmd.h"
#include "clients/cmd/cobble-ssh/text.h"

namespace cobble::cobblessh {

// "desktop.json", written by the desktop app.
struct desktopAccount {
  std::string BaseURL;  // the account's control-plane base URL
};
constexpr auto JSONFields(const desktopAccount*) {
  return std::make_tuple(json::Field("base_url", &desktopAccount::BaseURL));
}

struct desktopAccounts {
  std::vector<desktopAccount> Accounts;  // in the app's order
  std::string Active;                    // base URL of the active account; may be empty
};
constexpr auto JSONFields(const desktopAccounts*) {
  return std::make_tuple(json::Field("accounts", &desktopAccounts::Accounts),
                         json::Field("active", &desktopAccounts::Active));
}

Result<std::string> pickAccount(const std::string& state_dir, const std::string& server) {
  Result<std::string> data = platform::ReadSmallFile(platform::JoinPath({state_dir, "desktop.json"}));
  if (!data.ok()) return Errorf("the CobbleWard app has no accounts yet (%w)", data.err());
  desktopAccounts list;
  RETURN_IF_ERROR(json::Unmarshal(*data, list));

  if (!server.empty()) {
    std::string want = LowerCase(server);
    if (!want.empty() && want.back() == '/') want.pop_back();
    for (const desktopAccount& a : list.Accounts) {
      // The stored URL keeps its own trailing slash: such an entry matches no --server value.
      if (LowerCase(a.BaseURL) == want) return a.BaseURL;
    }
    return Errorf("the CobbleWard app is not signed in to %s", server);
  }
  if (!list.Active.empty()) return list.Active;
  if (!list.Accounts.empty()) return list.Accounts.front().BaseURL;
  return Error::New("the CobbleWard app is not signed in");
}

}  // namespace cobble::cobblessh
