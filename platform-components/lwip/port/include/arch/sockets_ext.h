/* lwIP's sockets API on the system's own socket types (LWIP_SOCKET_EXTERNAL_HEADERS): struct
 * sockaddr_in6, struct pollfd, socket option names and fcntl flags are glibc's, so callers
 * pass what they would pass to the kernel. What lwIP needs beyond them is defined here. */
#ifndef COBBLE_LWIP_ARCH_SOCKETS_EXT_H
#define COBBLE_LWIP_ARCH_SOCKETS_EXT_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include LWIP_SOCKET_EXTERNAL_HEADER_INET_H

/* glibc's socket addresses carry no length field. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin)
#define IP6ADDR_SOCKADDR_SET_LEN(sin6)
#define IPADDR_SOCKADDR_GET_LEN(addr)                         \
  ((addr)->sa.sa_family == AF_INET    ? sizeof(struct sockaddr_in) \
   : (addr)->sa.sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) \
                                      : 0)
#define SIN_ZERO_LEN sizeof(((struct sockaddr_in*)0)->sin_zero)

/* The type of struct msghdr's msg_iovlen in glibc. */
typedef size_t msg_iovlen_t;

#ifndef IOV_MAX
#define IOV_MAX 1024
#endif
#if IOV_MAX > 0xFFFF
#error "IOV_MAX larger than lwIP supports"
#endif

/* lwIP's name for the keep-alive switch at the TCP level; Linux has none (its value is free). */
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 0x02
#endif

#endif /* COBBLE_LWIP_ARCH_SOCKETS_EXT_H */
