#include "platform-components/peertunnel/relay_client.h"

#include <algorithm>

#include "base/format.h"

namespace cobble::peertunnel {
namespace {
constexpr size_t kPendingLimit = 64;
constexpr Duration kFirstPause = kSecond;
constexpr Duration kMaxPause = 30 * kSecond;
}  // namespace

std::string RelayTarget::Text() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return Sprintf("%s%d/%s:%d", std::string(kRelayEndpointPrefix), region, h, int{port});
}

RelayClient::RelayClient(std::vector<RelayTarget> targets, tunneladdr::Key node_private,
                         PacketFn on_packet, LogFn log)
    : targets_(std::move(targets)),
      node_private_(node_private),
      on_packet_(std::move(on_packet)),
      log_(std::move(log)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  thread_ = std::thread([this] { Run(); });
}

RelayClient::~RelayClient() { Close(); }

void RelayClient::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (conn_) conn_->Close();
    cv_.SignalAll();
  }
  cancel_();
  if (thread_.joinable()) thread_.join();
}

RelayTarget RelayClient::current() const {
  MutexLock lock(mu_);
  return targets_[current_];
}

bool RelayClient::WaitRegistered(const Context& ctx) {
  DoneRegistration wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.SignalAll();
  });
  MutexLock lock(mu_);
  while (!conn_ && !closed_ && !ctx.Done()) cv_.Wait(mu_);
  return conn_ != nullptr;
}

void RelayClient::Send(const tunneladdr::Key& destination, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> body = relay::KeyedBody(destination, datagram);
  MutexLock lock(mu_);
  if (closed_) return;
  if (conn_) {
    conn_->Send(relay::kSend, body);
  } else if (pending_.size() < kPendingLimit) {
    pending_.push_back(std::move(body));
  }
}

void RelayClient::Serve(std::unique_ptr<relay::FrameConn> fc) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    conn_ = fc.get();
    for (const auto& body : pending_) fc->Send(relay::kSend, body);
    pending_.clear();
    cv_.SignalAll();
  }
  Error err = fc->Run([this](relay::Frame f) {
    if (f.type != relay::kRecv || f.body.size() < 32) return;  // undelivered: nothing to do
    tunneladdr::Key src;
    std::copy_n(f.body.begin(), 32, src.begin());
    on_packet_(src, std::span<const uint8_t>(f.body).subspan(32));
  });
  {
    MutexLock lock(mu_);
    conn_ = nullptr;
  }
  if (log_ && !ctx_.Done()) log_(Sprintf("peertunnel: relay connection ended: %v", err));
}

void RelayClient::Run() {
  Duration pause = kFirstPause;
  for (size_t attempt = 0; !ctx_.Done(); ++attempt) {
    RelayTarget t;
    {
      MutexLock lock(mu_);
      current_ = attempt % targets_.size();
      t = targets_[current_];
    }
    relay::DialConfig dc;
    dc.host = t.host;
    dc.port = t.port;
    dc.ca_file = t.ca_file;
    dc.node_private = node_private_;
    Result<std::unique_ptr<relay::FrameConn>> fc = relay::Dial(ctx_, dc);
    if (fc.ok()) {
      pause = kFirstPause;
      Serve(std::move(*fc));
      ctx_.WaitFor(kFirstPause);  // a relay that drops us at once is not retried in a loop
      continue;
    }
    if (log_) log_(Sprintf("peertunnel: relay %s: %v", t.Text(), fc.err()));
    ctx_.WaitFor(pause);
    pause = std::min(pause * 2, kMaxPause);
  }
}

}  // namespace cobble::peertunnel
