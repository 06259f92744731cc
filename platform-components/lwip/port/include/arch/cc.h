/* Compiler and C library facts lwIP needs on Linux (glibc, GCC or Clang). */
#ifndef COBBLE_LWIP_ARCH_CC_H
#define COBBLE_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/types.h> /* also BYTE_ORDER, from <endian.h> */

/* struct timeval, errno values and byte-order functions are the system's own, so values cross
 * between lwIP's sockets API and the rest of the program unchanged. */
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

/* Local ports and IPv6 identifiers; the stack seeds rand() from the system's random source. */
#define LWIP_RAND() ((u32_t)rand())

#ifdef __cplusplus
extern "C" {
#endif
/* Diagnostics go to stderr: stdout may be a protocol stream (a ProxyCommand's is SSH's). */
void lwip_port_diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void lwip_port_assert(const char* msg, const char* file, int line) __attribute__((noreturn));
#ifdef __cplusplus
}
#endif
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    lwip_port_diag x;         \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert((x), __FILE__, __LINE__)

#endif /* COBBLE_LWIP_ARCH_CC_H */
