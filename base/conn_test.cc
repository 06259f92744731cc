/*
 * Runs the fd-backed Conn, Copy, the Unix and TCP dialers and listeners, and ParsePort against
 * real kernel objects: socket pairs, pipes, socket files and loopback ports. Most connection tests
 * build a connected pair, act on one end and observe the other, using a full send buffer or an
 * empty stream to make an operation block. A second thread runs the blocking call while the main
 * thread closes the connection or moves a deadline. Those races are written so that either order
 * passes, and a missed wake-up shows as a hang in join or a failed long wait.
 */
#include "base/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "tests/support/temp_dir.h"

namespace cobble {
namespace {

// An upper bound for things that should happen promptly; a passing run does not wait it out.
constexpr Duration kGenerous = 30 * kSecond;

MonoTime Now() { return std::chrono::steady_clock::now(); }

// A temporary directory for socket files: under /tmp, so that their paths stay short.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("conn_test.", "/tmp") {}
};

// Both ends own their descriptors, so they are non-blocking inside and are closed with their Conn.
// Dropping one end therefore gives the other an end of stream.
std::pair<ConnPtr, ConnPtr> SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {NewFdConn(fds[0]), NewFdConn(fds[1])};
}

// Blocks until the end of the stream, so the peer must have closed or half-closed, or must do so
// on another thread; otherwise this hangs. A read error is recorded as a test failure and the
// bytes received so far are returned.
std::string ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<size_t> n = c.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.err().Text();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Deterministic bytes in which lost, repeated or reordered blocks show up when compared. The top
// byte of each state is taken because the low bits of a generator modulo 2^32 repeat after very
// short periods.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Fills the socket's send buffer (and the peer's receive buffer) so the next Write blocks.
void FillSendBuffer(int fd) {
  // Only checks that the descriptor is valid; the flags are not changed.
  int flags = fcntl(fd, F_GETFL);
  ASSERT_GE(flags, 0);
  std::string chunk(65536, 'x');
  // MSG_DONTWAIT applies to this call alone, so the loop ends with a failed send once there is no
  // room, whatever mode the descriptor is in.
  while (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

TEST(FdConnTest, HalfCloseDeliversEofWhileOtherDirectionWorks) {
  auto [a, b] = SocketPair();
  ASSERT_TRUE(a->Write("hello", 5).ok());
  ASSERT_TRUE(a->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*b), "hello");  // data, then the end of the stream
  // Only a's sending direction was shut down, so b can still send and a can still receive.
  ASSERT_TRUE(b->Write("back", 4).ok());
  char buf[8];
  Result<size_t> n = a->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.err().Text();
  EXPECT_EQ(std::string(buf, *n), "back");
  ASSERT_TRUE(b->Close().ok());
  EXPECT_EQ(ReadAll(*a), "");
}

TEST(FdConnTest, ReadThroughTakesNothingPastTheDelimiter) {
  // A socket: the whole line at once, and what follows stays for the next reader.
  auto [a, b] = SocketPair();
  // Twelve bytes that the calls below take as 4, 2, 2 and 4. The socket path peeks first and then
  // receives just up to the delimiter, so each call must leave the rest in the kernel.
  ASSERT_TRUE(a->Write("one\ntwo\nrest", 12).ok());
  ASSERT_TRUE(a->CloseWrite().ok());
  char buf[64];
  Result<size_t> n = b->ReadThrough(buf, sizeof buf, '\n');
  ASSERT_TRUE(n.ok()) << n.err().Text();
  EXPECT_EQ(std::string(buf, *n), "one\n");
  // The peek is limited to two bytes and sees "tw" without a delimiter, so both are taken and the
  // newline is left for the next call.
  n = b->ReadThrough(buf, 2, '\n');  // the limit comes first
  ASSERT_TRUE(n.ok()) << n.err().Text();
  EXPECT_EQ(std::string(buf, *n), "tw");
  n = b->ReadThrough(buf, sizeof buf, '\n');
  ASSERT_TRUE(n.ok()) << n.err().Text();
  EXPECT_EQ(std::string(buf, *n), "o\n");
  n = b->ReadThrough(buf, sizeof buf, '\n');  // no delimiter before the end: what there is
  ASSERT_TRUE(n.ok()) << n.err().Text();
  EXPECT_EQ(std::string(buf, *n), "rest");
  EXPECT_EQ(ReadAll(*b), "");

  // A pipe cannot be peeked at; it is not read past the delimiter either.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ConnPtr r = NewFdConn(fds[0]);
  ASSERT_EQ(write(fds[1], "x\ny", 3), 3);
  ::close(fds[1]);
  std::string got;
  // On a pipe ReadOnce cuts the request to one byte, so this takes "x" and then the newline in
  // separate calls. The zero test comes first in the condition below, so back() is not called on
  // an empty string.
  for (;;) {
    n = r->ReadThrough(buf, sizeof buf, '\n');
    ASSERT_TRUE(n.ok()) << n.err().Text();
    got.append(buf, *n);
    if (*n == 0 || got.back() == '\n') break;
  }
  EXPECT_EQ(got, "x\n");
  EXPECT_EQ(ReadAll(*r), "y");
}

TEST(FdConnTest, CloseFromAnotherThreadUnblocksReadAndWrite) {
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    // With the buffers already full, the Write below cannot finish, because b reads nothing.
    if (c.write) FillSendBuffer(a->Fd());
    Error err;
    auto [done, mark_done] = WithCancel(Context::Background());
    // The init-captures copy the structured bindings, which a C++17 lambda cannot capture
    // directly. The copied pointer also keeps the Conn alive for as long as the thread's closure
    // exists.
    std::thread op([&, a = a, mark_done = mark_done] {
      if (c.write) {
        std::string big(1 << 20, 'y');
        err = a->Write(big.data(), big.size());
      } else {
        char buf[16];
        err = a->Read(buf, sizeof buf).err();
      }
      mark_done();
    });
    EXPECT_FALSE(done.WaitFor(20 * kMillisecond));  // blocked: nothing to read, no room
    // Close marks the connection closed, kicks both directions and waits until neither is busy, so
    // the descriptor is not closed under the pending call. The thread may still have to reach
    // mark_done, hence the wait that follows.
    ASSERT_TRUE(a->Close().ok());
    ASSERT_TRUE(done.WaitFor(kGenerous));
    op.join();
    EXPECT_TRUE(Is(err, ErrClosed)) << err.Text();
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // label is left open.
    EXPECT_EQ(err.Text().rfind(c.write ? "write unix " : "read unix ", 0), 0u) << err.Text();
  }
}

TEST(FdConnTest, OperationsAfterCloseFailWithErrClosed) {
  auto [a, b] = SocketPair();
  // Saved now because Fd() returns -1 once the connection is closed.
  int fd = a->Fd();
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the owned descriptor is closed by then
  char buf[4];
  EXPECT_TRUE(Is(a->Close(), ErrClosed));
  EXPECT_TRUE(Is(a->Read(buf, 4).err(), ErrClosed));
  EXPECT_TRUE(Is(a->Write("x", 1), ErrClosed));
  EXPECT_TRUE(Is(a->CloseWrite(), ErrClosed));
  EXPECT_TRUE(Is(a->SetReadDeadline(MonoTime{}), ErrClosed));
  EXPECT_EQ(a->Fd(), -1);
  EXPECT_EQ(ReadAll(*b), "");  // the peer sees the end of the stream
}

TEST(FdConnTest, DeadlinesFailWithErrDeadlineUntilMoved) {
  auto [a, b] = SocketPair();
  char buf[8];
  ASSERT_TRUE(a->SetReadDeadline(Now() + 20 * kMillisecond).ok());
  Result<size_t> n = a->Read(buf, sizeof buf);
  EXPECT_TRUE(Is(n.err(), ErrDeadline)) << n.err().Text();
  ASSERT_TRUE(b->Write("ok", 2).ok());
  // Check runs before each read attempt and compares the stored deadline with the clock, so
  // waiting data does not help until the deadline is moved or cleared.
  n = a->Read(buf, sizeof buf);  // still past: fails although data waits
  EXPECT_TRUE(Is(n.err(), ErrDeadline));
  ASSERT_TRUE(a->SetReadDeadline(MonoTime{}).ok());
  n = a->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.err().Text();
  EXPECT_EQ(std::string(buf, *n), "ok");

  // Without this, four bytes would fit in the buffer and the Write would succeed at once instead
  // of waiting for its deadline.
  FillSendBuffer(b->Fd());
  ASSERT_TRUE(b->SetWriteDeadline(Now() + 20 * kMillisecond).ok());
  EXPECT_TRUE(Is(b->Write("more", 4), ErrDeadline));
}

TEST(FdConnTest, DeadlineMovedIntoPastUnblocksPendingRead) {
  auto [a, b] = SocketPair();
  Error err;
  std::thread reader([&, a = a] {
    char buf[8];
    err = a->Read(buf, sizeof buf).err();
  });
  // Gives the reader a chance to block but does not ensure it. If the deadline is set first, Check
  // finds it already passed; if the read is already running, SetDeadlineFor kicks it out of its
  // poll. Both end in ErrDeadline.
  std::this_thread::yield();
  ASSERT_TRUE(a->SetDeadline(Now() - kSecond).ok());
  reader.join();  // hangs (and the test times out) if the pending Read missed the change
  EXPECT_TRUE(Is(err, ErrDeadline)) << err.Text();
}

// Both directions share one wake descriptor: a deadline moved for one of them ends that
// direction's wait only, and the other goes on waiting until its own deadline moves.
TEST(FdConnTest, EachDirectionWakesOnlyForItsOwnDeadline) {
  auto [a, b] = SocketPair();
  Error read_err, write_err;
  std::atomic<bool> write_done{false};
  std::thread reader([&, a = a] {
    char buf[8];
    read_err = a->Read(buf, sizeof buf).err();
  });
  std::thread writer([&, a = a] {
    std::string big(64 << 20, 'x');  // far more than the socket buffers: b never reads
    write_err = a->Write(big.data(), big.size());
    write_done = true;
  });
  // If both threads are polling, this kick may wake both. The writer's Consume clears only its own
  // flag and leaves the descriptor readable while the read's kick is pending, so the reader cannot
  // lose its wake-up, and the writer finds no deadline of its own and goes on waiting.
  ASSERT_TRUE(a->SetReadDeadline(Now() - kSecond).ok());
  reader.join();  // hangs (and the test times out) if the read missed its wake-up
  EXPECT_TRUE(Is(read_err, ErrDeadline)) << read_err.Text();
  EXPECT_FALSE(write_done) << "the write ended on the read's wake-up: " << write_err.Text();
  // The writer is still blocked, so this must kick it even though the shared descriptor has
  // already served the reader once.
  ASSERT_TRUE(a->SetWriteDeadline(Now() - kSecond).ok());
  writer.join();
  EXPECT_TRUE(Is(write_err, ErrDeadline)) << write_err.Text();
}

// Descriptors open in this process.
int OpenDescriptors() {
  int n = 0;
  // F_GETFD succeeds just for open descriptors, and each success adds 1. Numbers from 4096 up are
  // not seen, which is enough for comparing counts before and after.
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) >= 0;
  return n;
}

TEST(FdConnTest, AConnectionHoldsOneDescriptorBesidesItsOwn) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Taken after socketpair, so both ends are included. If it is 5, the count goes to 6 with the
  // wake descriptor, back to 5 when Close closes fds[0], and to 4 when the destructor closes the
  // wake descriptor.
  const int before = OpenDescriptors();
  {
    ConnPtr a = NewFdConn(fds[0]);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    ASSERT_TRUE(a->Close().ok());
  }
  EXPECT_EQ(OpenDescriptors(), before - 1);  // its own closed, the wake descriptor too
  close(fds[1]);
}

TEST(FdConnTest, PipeWritesFailWithoutSigpipeAndCloseWriteIsUnsupported) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ConnPtr r = NewFdConn(fds[0]);
  ConnPtr w = NewFdConn(fds[1]);
  EXPECT_TRUE(Is(w->CloseWrite(), ErrUnsupported));
  // Removes the pipe's last reader, which is what makes the next write raise SIGPIPE and fail with
  // EPIPE.
  ASSERT_TRUE(r->Close().ok());
  Error err = w->Write("x", 1);  // the default SIGPIPE action would end the test binary here
  EXPECT_TRUE(IsErrno(err, EPIPE)) << err.Text();
  // SigpipeBlock must take the raised signal back before it restores the mask. Left pending, the
  // signal would be delivered on unblocking.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));  // nothing left pending either
}

TEST(FdConnTest, NotOwnedDescriptorStaysOpenAndKeepsItsFlags) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int flags_before = fcntl(fds[0], F_GETFL);
  ConnPtr r = NewFdConn(fds[0], /*own=*/false);
  ConnPtr w = NewFdConn(fds[1], /*own=*/false);
  // A pipe holds 65536 bytes by default on Linux, and this path writes at most PIPE_BUF bytes per
  // poll. With PIPE_BUF at 4096, 200000 bytes need at least 49 writes, so the writer needs its own
  // thread while this one drains.
  std::string data = Pattern(200000);  // beyond a pipe's capacity: written in pieces
  std::thread writer([&, w = w] { EXPECT_TRUE(w->Write(data.data(), data.size()).ok()); });
  std::string got;
  char buf[8192];
  while (got.size() < data.size()) {
    Result<size_t> n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err().Text();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, data);
  // The file status flags belong to the open file description, so an O_NONBLOCK set through the
  // Conn would be visible here.
  EXPECT_EQ(fcntl(fds[0], F_GETFL), flags_before);

  // Close wakes a Read blocked on a descriptor it does not own, and leaves it open.
  std::thread reader([&, r = r] { EXPECT_TRUE(Is(r->Read(buf, sizeof buf).err(), ErrClosed)); });
  std::this_thread::yield();
  // For a pipe it does not own, Close returns without waiting for the pending Read. The join must
  // therefore come before the descriptors are closed below. fds[1] is still open, so the Read ends
  // with ErrClosed and not with an end of stream.
  ASSERT_TRUE(r->Close().ok());
  reader.join();
  ASSERT_TRUE(w->Close().ok());
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
  close(fds[0]);
  close(fds[1]);
}

TEST(CopyTest, MovesSeveralMebibytesIntact) {
  struct Case {
    const char* name;
    bool pipe_source;
  };
  for (const Case& c : {Case{"socket to socket", false}, Case{"pipe to socket", true}}) {
    SCOPED_TRACE(c.name);
    // 5 MiB against Copy's 64 KiB buffer takes at least 80 rounds and far exceeds what the sockets
    // hold. Feeder, copier and the reading main thread must therefore run at the same time, or one
    // would block for good.
    std::string data = Pattern(5 << 20);
    ConnPtr src_in, src;
    if (c.pipe_source) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      src = NewFdConn(fds[0]);
      src_in = NewFdConn(fds[1]);
    } else {
      std::tie(src_in, src) = SocketPair();
    }
    auto [dst, dst_out] = SocketPair();
    std::thread feeder([&, src_in = src_in] {
      EXPECT_TRUE(src_in->Write(data.data(), data.size()).ok());
      EXPECT_TRUE(src_in->Close().ok());
    });
    // A placeholder that the copier thread overwrites; it is read only after that thread is
    // joined.
    Result<int64_t> copied = Error();
    std::thread copier([&, dst = dst, src = src] {
      copied = Copy(*dst, *src);
      // Copy does not half-close its destination, so without this ReadAll on the far end would not
      // return.
      EXPECT_TRUE(dst->CloseWrite().ok());
    });
    std::string got = ReadAll(*dst_out);
    feeder.join();
    copier.join();
    ASSERT_TRUE(copied.ok()) << copied.err().Text();
    EXPECT_EQ(*copied, static_cast<int64_t>(data.size()));
    // Compared as a bool so that a mismatch prints the size and not megabytes of data.
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
  }
}

TEST(CopyTest, ReportsWriteErrorWithCountSoFar) {
  auto [src_in, src] = SocketPair();
  auto [dst, dst_out] = SocketPair();
  ASSERT_TRUE(src_in->Write("abc", 3).ok());
  ASSERT_TRUE(dst_out->Close().ok());
  ASSERT_TRUE(dst->CloseWrite().ok());
  // Starts at -1 so that the 0 expected below proves CopyCounted set it. The three bytes are read
  // from src, but the Write fails before they are added to the count.
  int64_t copied = -1;
  Error err = CopyCounted(*dst, *src, &copied);
  EXPECT_TRUE(IsErrno(err, EPIPE)) << err.Text();
  EXPECT_EQ(copied, 0);
}

TEST(UnixSocketTest, DialFailsWhenNothingListens) {
  TempDir dir;
  // A socket file whose socket is bound but not listening refuses connections.
  std::string bound = dir.Join("bound.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, bound.c_str());
  // Binding creates the socket file, and leaving out listen is what turns a connect into
  // ECONNREFUSED instead of ENOENT.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);

  struct Case {
    const char* name;
    std::string path;
    int errno_value;
  };
  for (const Case& c :
       {Case{"missing", dir.Join("none.sock"), ENOENT}, Case{"refused", bound, ECONNREFUSED}}) {
    SCOPED_TRACE(c.name);
    Result<ConnPtr> conn = DialUnix(Context::Background(), c.path);
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(IsErrno(conn.err(), c.errno_value)) << conn.err().Text();
    EXPECT_EQ(conn.err().Text(), "dial unix " + c.path + ": connect: " + ErrnoText(c.errno_value));
  }
  close(fd);
}

TEST(UnixSocketTest, DialHonoursContext) {
  TempDir dir;
  // A listener that never accepts and has a full backlog makes a connect wait.
  std::string path = dir.Join("full.sock");
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  std::vector<int> fillers;
  // Connects until the kernel reports a full queue. The fillers are non-blocking, so that moment
  // shows as EAGAIN instead of hanging the test; 64 is just a bound on the attempts.
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
  }

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20 * kMillisecond);
  Result<ConnPtr> conn = DialUnix(timed, path);
  EXPECT_TRUE(Is(conn.err(), ErrDeadlineExceeded)) << conn.err().Text();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the dial. Since the full backlog keeps the connect from
  // completing, both orders must give ErrCanceled.
  std::thread canceller([cancel = cancel] { cancel(); });
  conn = DialUnix(ctx, path);
  canceller.join();
  EXPECT_TRUE(Is(conn.err(), ErrCanceled)) << conn.err().Text();
  // A dial ended by its context names no "connect" step, unlike the system errors checked in the
  // test above.
  EXPECT_EQ(conn.err().Text(), "dial unix " + path + ": context canceled");

  for (int fd : fillers) close(fd);
  close(lfd);
}

TEST(UnixSocketTest, ListenSetsModeAcceptsAndCloseUnblocksAccept) {
  TempDir dir;
  struct Case {
    const char* name;
    unsigned mode;
  };
  for (const Case& c : {Case{"owner only", 0600}, Case{"group too", 0660}}) {
    SCOPED_TRACE(c.name);
    // The mode is printed in decimal, so 0600 gives l384.sock and 0660 gives l432.sock: each case
    // has its own path in the shared directory.
    std::string path = dir.Join(std::string("l") + std::to_string(c.mode) + ".sock");
    Result<std::unique_ptr<Listener>> l = ListenUnix(path, c.mode);
    ASSERT_TRUE(l.ok()) << l.err().Text();
    EXPECT_EQ((*l)->Addr(), path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masks off the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, c.mode);

    // The failed second attempt must also leave the first listener's socket file in place, since
    // the dial below goes through it.
    Result<std::unique_ptr<Listener>> again = ListenUnix(path, c.mode);
    EXPECT_TRUE(IsErrno(again.err(), EADDRINUSE)) << again.err().Text();

    Result<ConnPtr> client = DialUnix(Context::Background(), path);
    ASSERT_TRUE(client.ok()) << client.err().Text();
    // The kernel completes a Unix connect once it is queued on the listener, so dialling and
    // accepting can follow each other on one thread.
    Result<ConnPtr> server = (*l)->Accept();
    ASSERT_TRUE(server.ok()) << server.err().Text();
    ASSERT_TRUE((*client)->Write("ping", 4).ok());
    ASSERT_TRUE((*client)->CloseWrite().ok());
    EXPECT_EQ(ReadAll(**server), "ping");

    Error accept_err;
    // The thread holds a plain pointer, which stays valid because it is joined before the owning
    // Result leaves scope. Close may run before or after Accept starts waiting, and ErrClosed is
    // expected either way.
    std::thread acceptor([&, listener = l->get()] { accept_err = listener->Accept().err(); });
    std::this_thread::yield();
    ASSERT_TRUE((*l)->Close().ok());
    acceptor.join();
    EXPECT_TRUE(Is(accept_err, ErrClosed)) << accept_err.Text();
    EXPECT_TRUE(Is((*l)->Close(), ErrClosed));
    EXPECT_NE(stat(path.c_str(), &st), 0);  // the socket file went with the listener
  }
}

TEST(UnixSocketTest, RejectsPathTooLongForSocketAddress) {
  // 205 bytes, while sun_path holds 108 on Linux. Both calls must refuse the path instead of using
  // a shortened one.
  std::string path = "/tmp/" + std::string(200, 'p');
  EXPECT_TRUE(IsErrno(ListenUnix(path).err(), EINVAL));
  EXPECT_TRUE(IsErrno(DialUnix(Context::Background(), path).err(), EINVAL));
}

// Tries an actual bind to ::1, because a host can support creating IPv6 sockets and still have no
// loopback address for them.
bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Whether Nagle's algorithm is off on the connection's socket.
bool NoDelayOn(const Conn& c) {
  // Stays 0, and so reads as "off", unless getsockopt succeeds; a closed Conn passes -1 as the
  // descriptor and gives false.
  int v = 0;
  socklen_t len = sizeof v;
  return getsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
}

TEST(TCPTest, LoopbackEcho) {
  struct Case {
    const char* name;
    std::string host;
    std::string addr_prefix;
    bool v6;
  };
  for (const Case& c :
       {Case{"ipv4", "127.0.0.1", "127.0.0.1:", false},
        Case{"localhost", "localhost", "127.0.0.1:", false}, Case{"ipv6", "::1", "[::1]:", true}}) {
    SCOPED_TRACE(c.name);
    if (c.v6 && !HaveIPv6Loopback()) {
      std::printf("skipping %s: no IPv6 loopback here\n", c.name);
      continue;
    }
    Result<std::unique_ptr<Listener>> l = ListenTCP(c.host, 0);
    ASSERT_TRUE(l.ok()) << l.err().Text();
    std::string addr = (*l)->Addr();
    ASSERT_EQ(addr.rfind(c.addr_prefix, 0), 0u) << addr;
    uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(c.addr_prefix.size())));
    ASSERT_NE(port, 0);

    std::thread echo([listener = l->get()] {
      Result<ConnPtr> s = listener->Accept();
      ASSERT_TRUE(s.ok()) << s.err().Text();
      EXPECT_TRUE(NoDelayOn(**s));
      // With the same connection as source and destination, this echoes until the client
      // half-closes. It reads and writes in turn on one thread, within the one-reader, one-writer
      // rule.
      Result<int64_t> n = Copy(**s, **s);
      EXPECT_TRUE(n.ok()) << n.err().Text();
      EXPECT_TRUE((*s)->CloseWrite().ok());
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), kGenerous);
    Result<ConnPtr> conn = DialTCP(ctx, c.host, port);
    ASSERT_TRUE(conn.ok()) << conn.err().Text();
    EXPECT_TRUE(NoDelayOn(**conn));
    std::string data = Pattern(300000);
    // Sending and receiving must overlap. If the client sent all 300000 bytes before reading, the
    // echo side could block on its own full send buffer, stop reading and stall both ends.
    std::thread writer([&, conn = *conn] {
      EXPECT_TRUE(conn->Write(data.data(), data.size()).ok());
      EXPECT_TRUE(conn->CloseWrite().ok());
    });
    EXPECT_TRUE(ReadAll(**conn) == data);
    writer.join();
    echo.join();
  }
}

TEST(TCPTest, DialErrors) {
  // A port that was just free: the listener is closed before the dial.
  Result<std::unique_ptr<Listener>> l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.err().Text();
  std::string addr = (*l)->Addr();
  // Takes what follows the last colon as the port.
  uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_TRUE((*l)->Close().ok());
  Result<ConnPtr> conn = DialTCP(Context::Background(), "127.0.0.1", port);
  EXPECT_TRUE(IsErrno(conn.err(), ECONNREFUSED)) << conn.err().Text();
  EXPECT_EQ(conn.err().Text().rfind("dial tcp " + addr + ": connect: ", 0), 0u)
      << conn.err().Text();

  // Neither name is an address literal or "localhost", so both are refused without a lookup and
  // the result does not depend on a resolver.
  EXPECT_FALSE(DialTCP(Context::Background(), "example.invalid", 22).ok());
  EXPECT_FALSE(ListenTCP("not-an-ip", 0).ok());
}

TEST(ParsePortTest, AcceptsDecimalPortsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint16_t> want;  // nullopt: refused
  };
  // Besides plain syntax, the table probes overflow: 65536 would wrap to 0 in 16 bits, and the
  // twenty nines do not fit in 64 bits. The embedded NUL case gives its length, 3, because a
  // string built from the bare literal would stop at the NUL and become the valid port "2".
  const Case cases[] = {
      {"zero", "0", 0},
      {"ssh", "22", 22},
      {"largest", "65535", 65535},
      {"leading zeros", "0008080", 8080},
      {"one past the largest", "65536", std::nullopt},
      {"far too large", "99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"plus sign", "+22", std::nullopt},
      {"leading space", " 22", std::nullopt},
      {"trailing newline", "22\n", std::nullopt},
      {"trailing letters", "22abc", std::nullopt},
      {"name", "ssh", std::nullopt},
      {"hex", "0x16", std::nullopt},
      {"embedded NUL", std::string{"2\0002", 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<uint16_t> got = ParsePort(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.err().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      // The message must quote the refused text through Quote, which also covers inputs with a
      // newline or a NUL in them.
      EXPECT_EQ(got.err().Text(), "invalid port " + Quote(c.text));
    }
  }
}

}  // namespace
}  // namespace cobble
