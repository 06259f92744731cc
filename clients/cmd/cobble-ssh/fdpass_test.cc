#include "clients/cmd/cobble-ssh/fdpass.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace cobble::cobblessh {
namespace {

// A socket pair that closes what is left of it.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  int Take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

// What ssh does with its end: one recvmsg of one byte carrying one descriptor. Returns the
// descriptor, or -1 after a test failure.
int ReceiveAsSsh(int sock, size_t* data_bytes) {
  char data[16];
  struct iovec iov = {data, sizeof(data)};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  *data_bytes = n < 0 ? 0 : static_cast<size_t>(n);
  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
      cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
    ADD_FAILURE() << "no single descriptor in the message";
    return -1;
  }
  int fd;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
  return fd;
}

std::string ReadUpTo(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// A connection that is no kernel descriptor to the outside, as a tunnel stream in this process.
class NoFdConn : public Conn {
 public:
  explicit NoFdConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(void* buf, size_t n) override { return inner_->Read(buf, n); }
  Error Write(const void* buf, size_t n) override { return inner_->Write(buf, n); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error SetReadDeadline(MonoTime t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
};

TEST(PassConnectionTest, PassesTheConnectionsOwnDescriptorAndKeepsNoCopy) {
  Pair ssh;    // [0]: ssh's end, [1]: the proxy run's standard output
  Pair there;  // [0]: the there's end, [1]: the connection
  ConnPtr conn = NewFdConn(there.Take(1), /*own=*/true);  // switches it to non-blocking
  Result<ConnPtr> relay = PassConnection(conn, ssh.fd[1]);
  ASSERT_TRUE(relay.ok()) << relay.err().Text();
  EXPECT_EQ(*relay, nullptr) << "a kernel descriptor needs no copying";
  EXPECT_EQ(conn->Fd(), -1) << "the run's copy is closed";

  size_t data_bytes = 0;
  int got = ReceiveAsSsh(ssh.fd[0], &data_bytes);
  ASSERT_GE(got, 0);
  EXPECT_EQ(data_bytes, 1u);
  EXPECT_EQ(::fcntl(got, F_GETFL) & O_NONBLOCK, 0) << "ssh gets a blocking socket";
  ASSERT_EQ(::write(got, "ping", 4), 4);
  EXPECT_EQ(ReadUpTo(there.fd[0], 4), "ping");
  ASSERT_EQ(::write(there.fd[0], "pong", 4), 4);
  EXPECT_EQ(ReadUpTo(got, 4), "pong");
  // ssh's copy is the only one left: closing it ends the stream at the there.
  ::close(got);
  EXPECT_EQ(ReadUpTo(there.fd[0], 1), "");
}

TEST(PassConnectionTest, ConnectionWithoutADescriptorGoesThroughASocketPair) {
  Pair ssh;
  Pair there;
  ConnPtr conn = std::make_shared<NoFdConn>(NewFdConn(there.Take(1), /*own=*/true));
  Result<ConnPtr> relay = PassConnection(conn, ssh.fd[1]);
  ASSERT_TRUE(relay.ok()) << relay.err().Text();
  ASSERT_NE(*relay, nullptr);

  size_t data_bytes = 0;
  int got = ReceiveAsSsh(ssh.fd[0], &data_bytes);
  ASSERT_GE(got, 0);
  EXPECT_EQ(data_bytes, 1u);
  // The caller copies between the relay end and the connection; one hop each way shows the
  // two ends are joined.
  ASSERT_EQ(::write(got, "up", 2), 2);
  char buf[2];
  Result<size_t> n = (*relay)->Read(buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "up");
  ASSERT_FALSE((*relay)->Write("dn", 2));
  EXPECT_EQ(ReadUpTo(got, 2), "dn");
  // The run kept no copy of the end it passed: ssh closing it is the end of the relay's input.
  ::close(got);
  Result<size_t> end = (*relay)->Read(buf, 1);
  ASSERT_TRUE(end.ok()) << end.err().Text();
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE((*relay)->Close());
  EXPECT_FALSE(conn->Close()) << "the connection is the caller's to close";
}

TEST(PassConnectionTest, NothingPassedWhenSshIsGone) {
  Pair ssh;
  ::close(ssh.Take(0));
  Pair there;
  ConnPtr conn = NewFdConn(there.Take(1), /*own=*/true);
  Result<ConnPtr> relay = PassConnection(conn, ssh.fd[1]);  // no SIGPIPE either
  ASSERT_FALSE(relay.ok());
  EXPECT_EQ(relay.err().Text().rfind("fdpass: sendmsg: ", 0), 0u) << relay.err().Text();
  EXPECT_GE(conn->Fd(), 0) << "the connection stays the caller's";
}

}  // namespace
}  // namespace cobble::cobblessh
