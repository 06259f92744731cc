// Peer tunnel throughput, round trips and start-up, each beside a stock WireGuard anchor
// measured in the same run.
//
// Set-up (all made here and removed at exit, also after Ctrl-C, a signal or a crash): D is
// the device side, T the there's. T holds wireguard-go with the there's key (two peers: our
// device key and the anchor's) and a kernel TCP server on its in-tunnel address. D holds our
// tunnel's UDP socket (the rest of our tunnel, our WireGuard and lwIP, runs in this process)
// and the anchor: a second wireguard-go with kernel TCP. So both go over the same link into
// the same wireguard-go and server, and the ratio compares our WireGuard, lwIP and threads with
// wireguard-go and the kernel's TCP. D and T are joined two ways:
//
//   direct   one veth pair;
//   link     a veth pair from each into namespace L, where each end shares a bridge with a tap
//            device; the taps are joined by a vde_switch hub and a wirefilter holding every
//            frame for half the added round trip in each direction (this kernel may lack
//            netem); for a lossy cell, nftables on L's bridges drops that share of the IPv4
//            frames as the taps hand them on, in each direction.
//
// The matrix (--parts matrix): per cell (the direct path, then the link at each added round
// trip, then the lossy cell), one TCP stream each way (up: the device sends; down: it
// receives) of --bytes, or less when --max-secs run out, ours and the anchor's, and the ratio
// ours / anchor; and the round trip through each tunnel idle and during each transfer (echoes
// every 100 ms: ours an ICMPv6 echo through our tunnel, the anchor's one from D's kernel
// through its wireguard-go), since it grows with the transfer's queues and busy CPUs.
//
// Other parts: start (a fresh client to the first byte read on a dialled stream, the handshake
// included, on the direct path), relay (our client to the peer tunnel's test there through
// the devstack relay server, beside the same two straight over loopback UDP) and, only when
// asked for, ssh: OpenSSH in D logging in to an sshd in T and copying --ssh-bytes each way on
// the link at --ssh-rtt ms, through cobble-ssh (with the devstack registry in D) beside
// straight over the anchor's wireguard-go.
//
// Needs root, ip, wireguard-go and wg, and for the link vde_switch, wirefilter and nft; prints
// why and exits 0 otherwise. A benchmark, not a test: it prints figures and checks none.
//
//   tunnel_bench [--parts start,matrix,relay,ssh] [--cells LIST] [--rtt MS,...] [--loss PCT]
//                [--loss-rtt MS] [--bytes N[K|M|G]] [--max-secs S] [--runs N] [--quick]
//                [--anchor-cc NAME] [--ours-only] [--relay-mib N] [--starts N]
//                [--ssh-bytes N[K|M|G]] [--ssh-rtt MS] [--jitter MS]
//
// --cells picks cells by name (see --list-cells); --rtt sets the link's added round trips
// (default 0,5,20,50); --loss the lossy cell's loss in percent (default 1; 0: no lossy cell) at
// --loss-rtt ms (default 20); --jitter varies each way's delay on the link by up to that many
// ms (uniformly, frames kept in order; default 0); --quick is one cell (20ms), 32 MiB or 10 s per
// transfer, the matrix only; --anchor-cc sets the kernel TCP congestion control at both ends of the
// anchor (default: the kernel's, which the run prints); --ours-only skips the anchors (and so the
// ratios) and the relayed run. The parts run by default are start, matrix and relay. The
// earlier flags still work: --mib N (--bytes in MiB), --no-rtt (the direct cell only),
// --no-relay (no relay part); --rtt-mib is accepted and ignored.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/tunnel_testbed.h"

namespace cobble::peertunnel::bench {
namespace {

// --- the matrix -------------------------------------------------------------------------------

struct Direction {
  double mbits = 0;  // the best run's; 0 when every run failed
  uint64_t bytes = 0;
  double secs = 0;           // the best run's
  std::vector<double> rtts;  // ms, echoes answered during the transfers
  int lost = 0;              // echoes unanswered within 3 s
};

struct PathResult {
  bool ran = false;
  double idle_ms = 0;  // median of the idle echoes
  Direction up, down;
};

struct CellResult {
  Cell cell;
  PathResult ours, anchor;
  std::string error;                             // set-up failure; empty when it ran
  uint64_t frames_seen = 0, frames_dropped = 0;  // on a lossy link
};

struct MatrixOptions {
  uint64_t bytes = 256ull << 20;
  int max_secs = 20;
  int runs = 1;
  bool anchors = true;
};

// Runs `fn` while another thread takes round trips with `ping` (ms, negative when lost) every
// 100 ms into `d`.
template <class Ping, class Fn>
auto WhilePinging(Ping& ping, Direction* d, Fn fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread pinger([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!done) {
      lock.unlock();
      const double ms = ping();
      lock.lock();
      if (ms >= 0) {
        d->rtts.push_back(ms);
      } else {
        ++d->lost;
      }
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
    }
  });
  auto result = fn();
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  pinger.join();
  return result;
}

// One path: its dial and its echo.
struct Path {
  const char* name;
  std::function<Result<ConnPtr>()> dial;
  std::function<double()> ping;
  PathResult* out;
};

// One timed transfer on a fresh stream; false when it failed (said on standard error).
bool RunTransfer(Path& p, bool up, uint64_t bytes, std::chrono::milliseconds limit, Direction* d) {
  Result<ConnPtr> c = p.dial();
  if (!c.ok()) {
    std::fprintf(stderr, "  %s: dial: %s\n", p.name, c.err().Text().c_str());
    return false;
  }
  Direction scratch;
  Transfer t = WhilePinging(p.ping, d ? d : &scratch, [&] {
    return up ? Upload(**c, bytes, limit) : Download(**c, bytes, limit);
  });
  (*c)->Close().Ignore();
  if (t.secs < 0) {
    std::fprintf(stderr, "  %s: %s transfer failed\n", p.name, up ? "up" : "down");
    return false;
  }
  if (d && t.mbits() > d->mbits) {
    d->mbits = t.mbits();
    d->bytes = t.bytes;
    d->secs = t.secs;
  }
  return true;
}

void MeasureCell(std::vector<Path>& paths, const MatrixOptions& o) {
  const std::chrono::milliseconds limit(o.max_secs * 1000);
  for (Path& p : paths) {
    p.out->ran = true;
    // A short warm-up each way (sessions, caches, routes, lazy set-up), untimed.
    RunTransfer(p, true, 1 << 20, std::chrono::seconds(10), nullptr);
    RunTransfer(p, false, 1 << 20, std::chrono::seconds(10), nullptr);
    std::vector<double> idle;
    for (int i = 0; i < 5; ++i) {
      const double ms = p.ping();
      if (ms >= 0) idle.push_back(ms);
    }
    p.out->idle_ms = Median(idle);
  }
  // Ours and the anchor's in turn, so that both see much the same machine.
  for (bool up : {true, false}) {
    for (int run = 0; run < o.runs; ++run) {
      for (Path& p : paths) {
        RunTransfer(p, up, o.bytes, limit, up ? &p.out->up : &p.out->down);
      }
    }
  }
}

std::string Rtts(const PathResult& p) {
  if (!p.ran) return "-";
  return Sprintf("%.2f / %.2f / %.2f", p.idle_ms, Median(p.up.rtts), Median(p.down.rtts));
}

void PrintCell(const CellResult& r, const MatrixOptions& o) {
  std::printf("\ncell %s: %s\n", r.cell.name.c_str(), r.cell.What().c_str());
  if (!r.error.empty()) {
    std::printf("  not measured: %s\n", r.error.c_str());
    return;
  }
  std::printf(
      "                 up Mbit/s  down Mbit/s   round trip ms: idle  during up  during down\n");
  for (const auto& [name, p] :
       {std::pair<const char*, const PathResult*>{"ours", &r.ours}, {"anchor", &r.anchor}}) {
    if (!p->ran) continue;
    std::printf("  %-13s %10.1f  %11.1f   %19.2f  %9.2f  %11.2f\n", name, p->up.mbits,
                p->down.mbits, p->idle_ms, Median(p->up.rtts), Median(p->down.rtts));
  }
  if (r.anchor.ran) {
    std::printf("  %-13s %10.2f  %11.2f   %19.2f  %9.2f  %11.2f\n", "ours / anchor",
                Ratio(r.ours.up.mbits, r.anchor.up.mbits),
                Ratio(r.ours.down.mbits, r.anchor.down.mbits),
                Ratio(r.ours.idle_ms, r.anchor.idle_ms),
                Ratio(Median(r.ours.up.rtts), Median(r.anchor.up.rtts)),
                Ratio(Median(r.ours.down.rtts), Median(r.anchor.down.rtts)));
  }
  if (r.frames_seen > 0) {
    std::printf("  the link dropped %llu of %llu IPv4 frames (%.2f %%)\n",
                static_cast<unsigned long long>(r.frames_dropped),
                static_cast<unsigned long long>(r.frames_seen),
                100.0 * r.frames_dropped / r.frames_seen);
  }
  // Transfers cut short by --max-secs, and echoes lost under load, so that no figure hides them.
  for (const auto& [name, p] :
       {std::pair<const char*, const PathResult*>{"ours", &r.ours}, {"anchor", &r.anchor}}) {
    if (!p->ran) continue;
    for (const auto& [dir, d] :
         {std::pair<const char*, const Direction*>{"up", &p->up}, {"down", &p->down}}) {
      if (d->mbits > 0 && d->bytes < o.bytes) {
        std::printf("  %s %s: %.1f MiB in %.1f s (the time limit ended it)\n", name, dir,
                    d->bytes / 1048576.0, d->secs);
      }
      if (d->lost > 0) {
        std::printf("  %s %s: %d of %zu echoes unanswered within 3 s\n", name, dir, d->lost,
                    d->lost + d->rtts.size());
      }
    }
  }
  std::fflush(stdout);
}

void PrintSummary(const std::vector<CellResult>& results, const MatrixOptions& o) {
  std::printf(
      "\nsummary: one TCP stream each way, %llu MiB or %d s per transfer, best of %d; Mbit/s "
      "and ours / anchor;\nround trips in ms through each tunnel: idle / during up / during "
      "down (median)\n",
      static_cast<unsigned long long>(o.bytes >> 20), o.max_secs, o.runs);
  std::printf("%-14s %9s %9s %6s   %9s %9s %6s   %-22s %-22s\n", "cell", "up ours", "anchor",
              "ratio", "down ours", "anchor", "ratio", "rtt ours", "rtt anchor");
  for (const CellResult& r : results) {
    if (!r.error.empty()) {
      std::printf("%-14s not measured: %s\n", r.cell.name.c_str(), r.error.c_str());
      continue;
    }
    std::printf("%-14s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f   %-22s %-22s\n", r.cell.name.c_str(),
                r.ours.up.mbits, r.anchor.up.mbits, Ratio(r.ours.up.mbits, r.anchor.up.mbits),
                r.ours.down.mbits, r.anchor.down.mbits,
                Ratio(r.ours.down.mbits, r.anchor.down.mbits), Rtts(r.ours).c_str(),
                Rtts(r.anchor).c_str());
  }
}

CellResult RunCell(Testbed& bed, const Cell& cell, const MatrixOptions& o) {
  CellResult r;
  r.cell = cell;
  if (std::string err = bed.Use(cell); !err.empty()) {
    r.error = err;
    return r;
  }
  Result<std::shared_ptr<Client>> client = bed.OursClient();
  if (!client.ok()) {
    r.error = "our client: " + client.err().Text();
    return r;
  }
  Client& c = **client;
  std::vector<Path> paths;
  paths.push_back(
      {"ours", [&] { return bed.DialOurs(c); }, [&] { return bed.PingOurs(c); }, &r.ours});
  if (o.anchors) {
    paths.push_back(
        {"anchor", [&] { return bed.DialAnchor(); }, [&] { return bed.PingAnchor(); }, &r.anchor});
  }
  MeasureCell(paths, o);
  c.Close().Ignore();
  if (cell.loss_permille > 0) bed.LossCounts(&r.frames_seen, &r.frames_dropped);
  return r;
}
// --- the start-up figures ---------------------------------------------------------------------

void RunStart(Testbed& bed, int starts) {
  Cell direct{"direct", true};
  if (std::string err = bed.Use(direct); !err.empty()) {
    std::printf("start: not measured: %s\n", err.c_str());
    return;
  }
  std::vector<double> first_byte, echo;
  for (int i = 0; i < starts; ++i) {
    double echo_ms = -1;
    const double ms = bed.TimeFirstByte(&echo_ms);
    if (ms >= 0) first_byte.push_back(ms);
    if (echo_ms >= 0) echo.push_back(echo_ms);
    // wireguard-go limits how often one peer may start a handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (first_byte.empty()) {
    std::printf("start: every one of %d runs failed\n", starts);
    return;
  }
  std::printf(
      "start (direct path): client made to first byte on a dialled stream (handshake "
      "included): median %.2f ms, min %.2f ms over %zu of %d\n",
      Median(first_byte), *std::min_element(first_byte.begin(), first_byte.end()),
      first_byte.size(), starts);
  std::printf("start: echo round trip through an up tunnel: median %.3f ms\n", Median(echo));
  std::fflush(stdout);
}

// --- the command line -------------------------------------------------------------------------

// "256M", "1G", "65536": bytes; 0 when malformed.
uint64_t ParseBytes(const std::string& s) {
  char* end = nullptr;
  uint64_t n = std::strtoull(s.c_str(), &end, 10);
  std::string unit = end ? end : "";
  if (unit.empty()) return n;
  if (unit == "K" || unit == "KiB") return n << 10;
  if (unit == "M" || unit == "MiB") return n << 20;
  if (unit == "G" || unit == "GiB") return n << 30;
  return 0;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

constexpr char kUsage[] =
    "usage: tunnel_bench [--parts start,matrix,relay] [--cells LIST] [--list-cells]\n"
    "                    [--rtt MS,...] [--loss PCT] [--loss-rtt MS] [--bytes N[K|M|G]]\n"
    "                    [--max-secs S] [--runs N] [--quick] [--anchor-cc NAME] [--ours-only]\n"
    "                    [--relay-mib N] [--starts N] [--ssh-bytes N[K|M|G]] [--ssh-rtt MS]\n"
    "                    [--jitter MS] [--mib N] [--no-rtt] [--no-relay]\n"
    "parts: start, matrix, relay (the default) and ssh\n";

int Main(int argc, char** argv) {
  MatrixOptions o;
  std::vector<std::string> parts = {"start", "matrix", "relay"}, cell_names;
  std::vector<double> rtts = {0, 5, 20, 50};
  double loss_pct = 1, loss_rtt = 20;
  uint64_t relay_mib = 32;
  int starts = 7;
  bool list_cells = false;
  std::string anchor_cc;
  double jitter = 0;
  bool no_link_cells = false;
  uint64_t ssh_bytes = 256ull << 20;
  double ssh_rtt = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--parts" && has_value) {
      parts = Split(argv[++i]);
    } else if (a == "--cells" && has_value) {
      cell_names = Split(argv[++i]);
    } else if (a == "--list-cells") {
      list_cells = true;
    } else if (a == "--rtt" && has_value) {
      rtts.clear();
      for (const std::string& r : Split(argv[++i])) rtts.push_back(std::atof(r.c_str()));
    } else if (a == "--loss" && has_value) {
      loss_pct = std::atof(argv[++i]);
    } else if (a == "--loss-rtt" && has_value) {
      loss_rtt = std::atof(argv[++i]);
    } else if (a == "--bytes" && has_value) {
      o.bytes = ParseBytes(argv[++i]);
      if (o.bytes == 0) return std::fprintf(stderr, "tunnel_bench: bad --bytes\n%s", kUsage), 2;
    } else if (a == "--max-secs" && has_value) {
      o.max_secs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--runs" && has_value) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      parts = {"matrix"};
      cell_names = {"20ms"};
      o.bytes = 32 << 20;
      o.max_secs = 10;
    } else if (a == "--ssh-bytes" && has_value) {
      ssh_bytes = ParseBytes(argv[++i]);
      if (ssh_bytes == 0) {
        return std::fprintf(stderr, "tunnel_bench: bad --ssh-bytes\n%s", kUsage), 2;
      }
    } else if (a == "--ssh-rtt" && has_value) {
      ssh_rtt = std::atof(argv[++i]);
    } else if (a == "--mib" && has_value) {  // the earlier spelling of --bytes in MiB
      o.bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (a == "--rtt-mib" && has_value) {
      ++i;
      std::fprintf(stderr, "tunnel_bench: --rtt-mib: every cell moves --bytes now\n");
    } else if (a == "--no-rtt") {
      no_link_cells = true;
    } else if (a == "--no-relay") {
      std::erase(parts, "relay");
    } else if (a == "--jitter" && has_value) {
      jitter = std::atof(argv[++i]);
    } else if (a == "--anchor-cc" && has_value) {
      anchor_cc = argv[++i];
    } else if (a == "--ours-only") {
      o.anchors = false;
    } else if (a == "--relay-mib" && has_value) {
      relay_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--starts" && has_value) {
      starts = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  auto wants = [&](const char* part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  for (const std::string& p : parts) {
    if (p != "start" && p != "matrix" && p != "relay" && p != "ssh") {
      return std::fprintf(stderr, "tunnel_bench: unknown part %s\n%s", p.c_str(), kUsage), 2;
    }
  }

  std::vector<Cell> cells = {{"direct", true}};
  for (double r : rtts) cells.push_back({Sprintf("%gms", r), false, r, 0});
  if (loss_pct > 0) {
    cells.push_back({Sprintf("%gms-loss%g%%", loss_rtt, loss_pct), false, loss_rtt,
                     static_cast<int>(loss_pct * 10 + 0.5)});
  }
  if (no_link_cells) std::erase_if(cells, [](const Cell& c) { return !c.direct; });
  if (list_cells) {
    for (const Cell& c : cells) std::printf("%-14s %s\n", c.name.c_str(), c.What().c_str());
    return 0;
  }
  if (!cell_names.empty()) {
    std::vector<Cell> picked;
    for (const std::string& n : cell_names) {
      auto it =
          std::find_if(cells.begin(), cells.end(), [&](const Cell& c) { return c.name == n; });
      if (it == cells.end()) {
        std::fprintf(stderr, "tunnel_bench: no cell %s; the cells are:", n.c_str());
        for (const Cell& c : cells) std::fprintf(stderr, " %s", c.name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
      }
      picked.push_back(*it);
    }
    cells = picked;
  }

  if (std::string why = testing::SkipReason(); !why.empty()) {
    std::printf("tunnel_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  bool with_link =
      wants("ssh") || (wants("matrix") && std::any_of(cells.begin(), cells.end(),
                                                      [](const Cell& c) { return !c.direct; }));
  if (with_link) {
    for (const char* tool : {"vde_switch", "wirefilter", "nft"}) {
      if (testing::Sh(std::string("command -v ") + tool) != 0) {
        std::printf("tunnel_bench: the link's cells and ssh skipped: %s is not installed\n", tool);
        std::erase_if(cells, [](const Cell& c) { return !c.direct; });
        std::erase(parts, "ssh");
        with_link = false;
        break;
      }
    }
  }
  // Each line as it is printed, so that a run cut short keeps what it measured.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  WatchForExit();
  signal(SIGPIPE, SIG_IGN);
  testing::RemoveStaleNamespaces();
  std::printf("tunnel_bench: %u CPUs, load average %s", std::thread::hardware_concurrency(),
              testing::Output("cut -d' ' -f1-3 /proc/loadavg").c_str());

  int rc = 0;
  if (wants("start") || wants("matrix") || wants("ssh")) {
    Testbed bed;
    if (std::string err = bed.Start(with_link, anchor_cc); !err.empty()) {
      std::fprintf(stderr, "tunnel_bench: set-up failed: %s\n", err.c_str());
      return 1;
    }
    std::printf("anchor: kernel TCP (congestion control %s) over wireguard-go\n",
                bed.anchor_cc().c_str());
    bed.set_jitter(jitter);
    if (jitter > 0) std::printf("link: each way's delay varies by up to %g ms\n", jitter);
    if (wants("start")) RunStart(bed, starts);
    if (wants("matrix")) {
      std::vector<CellResult> results;
      for (const Cell& cell : cells) {
        results.push_back(RunCell(bed, cell, o));
        PrintCell(results.back(), o);
      }
      PrintSummary(results, o);
    }
    if (wants("ssh")) RunSSH(bed, {Sprintf("%gms", ssh_rtt), false, ssh_rtt, 0}, ssh_bytes);
  }
  if (wants("relay") && o.anchors) rc = RunRelayed(relay_mib);
  return rc;
}

}  // namespace
}  // namespace cobble::peertunnel::bench

int main(int argc, char** argv) { return cobble::peertunnel::bench::Main(argc, argv); }
