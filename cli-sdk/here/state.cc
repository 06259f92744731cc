/*
 * Keeps an account's state in one JSON file and answers from it whether a cached endpoint may
 * still be used. A change runs load, edits the decoded struct and hands it to save, which fills a
 * temporary file and renames it over the old one. The mutex spans that whole sequence, because two
 * interleaved sequences would lose one of the edits. Lookups hold it just for the load and then
 * judge expiry and port on their own copy.
 */
#include "cli-sdk/here/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

#include "base/format.h"
#include "cli-sdk/here/platform/path.h"

namespace cobble::here {
namespace {

constexpr uint16_t kSSHPort = 22;
constexpr uint16_t kOpenURLPort = 7444;

// Writes all of `data` to `fd`; the PathError names `path`.
Error WriteAll(int fd, const std::string& path, const std::string& data) {
  // write may take fewer bytes than asked, so each round resumes at `done`; an interrupted call is
  // repeated without moving it.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError::From("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes, flushes to stable storage and closes the temporary file; `fd` is closed on every way
// out.
Error FillTemp(int fd, const std::string& path, const std::string& data) {
  Error err = WriteAll(fd, path, data);
  // The flush has to come before save's rename: otherwise a crash could leave the account file's
  // name on data that never reached the disk. The error is built before close, which may change
  // errno.
  if (err.ok() && ::fsync(fd) != 0) err = PathError::From("sync", path, errno);
  if (!err.ok()) {
    ::close(fd);
    return err;
  }
  // close can be the first call to report a delayed write error, so its result decides whether the
  // file may be renamed into place.
  if (::close(fd) != 0) return PathError::From("close", path, errno);
  return {};
}

// Must match the template in save, or leftovers are no longer recognised.
constexpr std::string_view kTempPrefix = ".account-";
constexpr size_t kTempSuffixLen = 6;  // the "XXXXXX" that mkostemp fills in
// A save takes milliseconds; a temporary this old belongs to a save that was killed.
constexpr time_t kStaleTempSeconds = 60;

// Whether `name` is one of save's temporaries: the prefix and six letters or digits.
bool IsTempName(std::string_view name) {
  // The exact length, 9 + 6 = 15, also keeps the substr calls below within the name;
  // "account.json" has 12 characters and stops here.
  if (name.size() != kTempPrefix.size() + kTempSuffixLen) return false;
  if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Removes the temporaries that saves killed part way left in `dir`: they hold a copy of the
// state, node private key included. Only regular files of save's own naming that were last
// written more than a minute ago go, so a save running in another process keeps its file.
// Best effort: nothing here fails the save.
void RemoveStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Wall time, because st_mtime is wall time too. A file dated in the future has a negative age
  // and stays.
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st;
    // Without following links, a symbolic link is judged as itself and fails the regular-file
    // test. A file that vanished since readdir is skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || now - st.st_mtime <= kStaleTempSeconds) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

savedEndpoint savedOf(const session::Endpoint& endpoint) {
  savedEndpoint saved;
  saved.Address = endpoint.Address.Reveal();
  saved.ThereNodeKey = endpoint.ThereNodeKey;
  saved.ConnectionID = endpoint.ConnectionID;
  saved.SSHHostKey = endpoint.SSHHostKey;
  saved.Services = endpoint.Services;
  saved.RelayRegion = endpoint.RelayRegion;
  return saved;
}

session::Endpoint endpointOf(const savedEndpoint& saved) {
  session::Endpoint endpoint;
  endpoint.Address = secret::Value(saved.Address);
  endpoint.ThereNodeKey = saved.ThereNodeKey;
  endpoint.ConnectionID = saved.ConnectionID;
  endpoint.SSHHostKey = saved.SSHHostKey;
  endpoint.Services = saved.Services;
  endpoint.RelayRegion = saved.RelayRegion;
  return endpoint;
}

bool pinned(const secret::Value& address, const std::string& there_node_key) {
  session::Endpoint endpoint;
  endpoint.Address = address;
  endpoint.ThereNodeKey = there_node_key;
  // Just the two fields are filled in, so CheckEndpoint may well fail for another reason; any
  // error but a mismatch still counts as pinned.
  return !Is(session::CheckEndpoint(endpoint), session::ErrAddressMismatch);
}

std::optional<uint16_t> portOfService(std::string_view service) {
  if (service == "ssh") return kSSHPort;
  if (service == "openurl") return kOpenURLPort;
  constexpr std::string_view kTCP = "tcp:";
  // substr clips to the text's length, so a service shorter than "tcp:" compares unequal instead
  // of throwing.
  if (service.substr(0, kTCP.size()) != kTCP) return std::nullopt;
  std::string_view digits = service.substr(kTCP.size());
  if (digits.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the next step computes at most 65535 * 10 + 9 and cannot
    // overflow. "65536" reaches 6553, then 65536, and is refused.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

stateFile::stateFile(Config cfg) : cfg_(WithDefaults(std::move(cfg))) {}

stateFile::Config stateFile::WithDefaults(Config cfg) {
  // Filled in once here, so the other methods use the clock and the hook without a null check.
  if (cfg.Clock == nullptr) cfg.Clock = &clock::RealClock();
  if (!cfg.CertNotAfter) cfg.CertNotAfter = [] { return Time(); };
  return cfg;
}

std::string stateFile::Path() const { return platform::JoinPath({cfg_.Dir, kAccountFile}); }

Result<accountState> stateFile::load() const {
  Result<std::string> data = platform::ReadSmallFile(Path());
  if (!data.ok()) {
    // This lets the first Update on a new account start from an empty state and create the file.
    if (IsErrno(data.err(), ENOENT)) return accountState{};
    return Errorf("here: read account: %w", data.err());
  }
  accountState state;
  if (Error err = json::Unmarshal(*data, state)) return Errorf("here: decode account: %w", err);
  return state;
}

Error stateFile::save(const accountState& state) const {
  // The directory comes first: both the cleanup and mkostemp work inside it.
  if (Error err = platform::MkdirAll(cfg_.Dir, 0700)) return Errorf("here: account dir: %w", err);
  RemoveStaleTemporaries(cfg_.Dir);
  const std::string data = json::Marshal(state);
  // mkstemp makes the file with mode 0600 and a random suffix, and never reuses a name.
  std::string tmp = platform::JoinPath({cfg_.Dir, ".account-XXXXXX"});
  // mkostemp writes the chosen name into `tmp`, which the rename and the error texts then use.
  // Sharing the target's directory keeps the rename within one file system. O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("here: write account: %w", PathError::From("open", tmp, errno));
  if (Error err = FillTemp(fd, tmp, data)) {
    ::unlink(tmp.c_str());
    return Errorf("here: write account: %w", err);
  }
  const std::string path = Path();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before unlink, which may overwrite errno.
    Error err = PathError::From("rename", tmp + " " + path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

Error stateFile::Update(const std::function<bool(accountState&)>& change) {
  MutexLock lock(mu_);
  // A file that cannot be read or decoded ends the update here, so it is never overwritten with a
  // nearly empty state.
  ASSIGN_OR_RETURN(accountState state, load());
  if (!change(state)) return {};
  return save(state);
}

std::string stateFile::loadRelayCertPEM() const {
  Result<accountState> state = load();
  // Needs no lock: the rename shows a reader either the old file or the new one, whole.
  return state.ok() ? state->RelayCertPEM : std::string();
}

Error stateFile::saveRelayCert(const std::string& pem, Time not_after) {
  return Update([&](accountState& state) {
    state.RelayCertPEM = pem;
    state.RelayCertNotAfter = not_after;
    return true;
  });
}

Error stateFile::remove() {
  MutexLock lock(mu_);
  const std::string path = Path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError::From("remove", path, errno);
  return {};
}

Time stateFile::expiryFrom(const accountState& state, Time manager_not_after) const {
  // A manager date wins even when it has passed: with the stored date 10 days ahead and the
  // manager's an hour ago, the result is now + 7 days, not 10.
  Time expiry = manager_not_after.IsZero() ? state.RelayCertNotAfter : manager_not_after;
  const Time now = cfg_.Clock->Now();
  if (expiry.After(now)) return expiry;
  return now.Add(kEndpointLifetime);
}

Time stateFile::endpointExpiry(const accountState& state) {
  return expiryFrom(state, cfg_.CertNotAfter());
}

void stateFile::rememberEndpoint(const std::string& there, const session::Endpoint& endpoint) {
  // Read before taking the lock: the hook may take the account's and the manager's locks.
  const Time manager_not_after = cfg_.CertNotAfter();
  Error err = Update([&](accountState& state) {
    // operator[] creates the entry for a new name. The here:: prefix is needed because the member
    // function savedEndpoint hides the struct's name inside this class.
    here::savedEndpoint& entry = state.Theres[there];
    const here::savedEndpoint fresh = savedOf(endpoint);
    entry.Address = fresh.Address;
    entry.ThereNodeKey = fresh.ThereNodeKey;
    entry.ConnectionID = fresh.ConnectionID;
    entry.ExpiresAt = expiryFrom(state, manager_not_after).Wall();
    entry.SSHHostKey = fresh.SSHHostKey;
    entry.Services = fresh.Services;
    if (fresh.RelayRegion != 0) entry.RelayRegion = fresh.RelayRegion;
    return true;
  });
  if (err) cfg_.Logger.Warn("saving the there's endpoint failed", {{"there", there}, {"err", err}});
}

void stateFile::forgetEndpoint(const std::string& there) {
  MutexLock lock(mu_);
  Result<accountState> state = load();
  // Load and save are called directly rather than through Update so that an unreadable file stays
  // silent while a failed save is logged.
  if (!state.ok() || state->Theres.erase(there) == 0) return;
  if (Error err = save(*state)) {
    cfg_.Logger.Warn("dropping the there's endpoint failed", {{"there", there}, {"err", err}});
  }
}

std::pair<session::Endpoint, bool> stateFile::savedEndpoint(const std::string& there,
                                                            std::string_view service) {
  Result<accountState> state = [&] {
    MutexLock lock(mu_);
    return load();
  }();
  const std::pair<session::Endpoint, bool> unusable{session::Endpoint{}, false};
  if (!state.ok()) return unusable;
  auto it = state->Theres.find(there);
  if (it == state->Theres.end()) return unusable;
  const here::savedEndpoint& entry = it->second;
  if (!cfg_.Clock->Now().Before(entry.ExpiresAt)) return unusable;
  std::optional<uint16_t> port = portOfService(service);
  if (!port || !session::Covers(entry.Services, *port)) return unusable;
  return {endpointOf(entry), true};
}

}  // namespace cobble::here
