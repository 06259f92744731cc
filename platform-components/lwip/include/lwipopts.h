/* The lwIP options of the tunnel's user-space TCP/IP stack: one layer-3 interface carrying IPv6
 * TCP streams to peers an internet round trip away (tens to hundreds of milliseconds), driven
 * from application threads under lwIP's core lock. Each option says why it has its value; what
 * is not set here keeps lwIP's default (src/include/lwip/opt.h). Every translation unit that
 * looks inside lwIP's structures must see this same file (the library target exports it). */
#ifndef COBBLE_LWIPOPTS_H
#define COBBLE_LWIPOPTS_H

/* ---- system and threads ---------------------------------------------------------------- */

/* An OS with threads: the tcpip thread runs timers, application threads call in. */
#define NO_SYS 0
/* Application threads run lwIP code themselves under one mutex instead of posting a message
 * to the tcpip thread and waiting (one thread wake-up per call saved). */
#define LWIP_TCPIP_CORE_LOCKING 1
/* Input is fed by Stack::Input under the core lock, not through tcpip_input's mailbox. */
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
/* Messages still posted to the tcpip thread (timeouts, callbacks) never find it full. */
#define TCPIP_MBOX_SIZE 4096
#define TCPIP_THREAD_NAME "lwip-tcpip"
/* 0: the pthread default stack size. */
#define TCPIP_THREAD_STACKSIZE 0
#define TCPIP_THREAD_PRIO 0

#ifdef __cplusplus
extern "C" {
#endif
/* Aborts the process when lwIP core code runs without the core lock: a locking fault is found
 * where it happens, not as corrupted state later. */
void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#ifdef __cplusplus
}
#endif

/* ---- memory -------------------------------------------------------------------------------- */

/* Heap and pools come from malloc: memory follows the data in flight, not the window sizes, so
 * an idle stream with a 4 MiB window costs its control blocks only, and no fixed pool caps the
 * window (pool sizes below are then unused limits). */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
/* Sockets are a fixed array of this many slots (NUM_SOCKETS); the streams of one process (the
 * broker carries every session's) must never run out. The pcbs match so lwIP's sanity checks
 * hold; with MEMP_MEM_MALLOC they are not preallocated. */
#define MEMP_NUM_NETCONN 4096
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_TCP_PCB_LISTEN 256
#define MEMP_NUM_UDP_PCB 16
#define MEMP_NUM_RAW_PCB 16
/* Segments of a full send buffer plus a full window out of order. */
#define MEMP_NUM_TCP_SEG 8192
#define PBUF_POOL_SIZE 4096

/* ---- interface and IP ------------------------------------------------------------------ */

/* Tunnels are IPv6 only, but the interface's IPv4 output hook stays (it refuses). */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
/* One address slot per distinct device key in use in the process (Stack keeps six). */
#define LWIP_IPV6_NUM_ADDRESSES 6
/* Layer 3 only: no ARP, no Ethernet, no neighbour discovery traffic worth having. Addresses
 * are set preferred by the stack (they derive from keys this process holds), so no duplicate
 * detection, router solicitation, autoconfiguration or multicast listener reports. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_MLD 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_DHCP6 0
#define LWIP_DNS 0
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
/* Fragment reassembly keeps its bookkeeping apart from the fragment header, which cannot hold
 * 64-bit pointers. */
#define IPV6_FRAG_COPYHEADER 1
/* Echo replies: a there built on this stack answers the tunnel's ICMPv6 ping. */
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
/* Raw and UDP pcbs stay available as in the distribution's build (cheap, nothing relies on
 * them today). */
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 0
/* Each segment goes out as one contiguous pbuf, so the output function copies it in one go. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
/* lwIP draws its first local port from rand() (the stack seeds it). */
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

/* ---- TCP ----------------------------------------------------------------------------------- */

#define LWIP_TCP 1
/* Inner MTU 1420 minus the IPv6 (40) and TCP (20) headers. */
#define TCP_MSS 1360
/* Window scaling with a 4 MiB receive window: 64 KiB per round trip (the unscaled limit) is a
 * tenth of what an internet path carries. 4 MiB >> 7 fits the 16-bit field. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
/* The most a stream buffers of its writer's data: a 400 Mbit/s path with an 80 ms round trip
 * keeps its window full. How much of it a stream uses follows its path (3 bandwidth-delay
 * products, see tcp_sndbuf.c), so many busy streams on short paths do not each hold 4 MiB. */
#define TCP_SND_BUF (4 * 1024 * 1024)
/* Until the path is measured: what every stream had before the buffer followed the path. */
#define TCP_SND_BUF_START (2 * 1024 * 1024)
/* The least a measured path gets: short paths at full speed need far less; a floor keeps a
 * bandwidth estimate taken while the writer paused from starving the stream. */
#define TCP_SND_BUF_MIN (1024 * 1024)
/* Pbufs in the send queue: room for the whole send buffer in small writes. */
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* The socket reads writable again once this much send buffer is free; lwIP keeps it 16-bit. */
#define TCP_SNDLOWAT (32 * 1024)
/* A full window of segments can wait on a socket's receive mailbox before it is read. */
#define DEFAULT_TCP_RECVMBOX_SIZE 4096
#define DEFAULT_ACCEPTMBOX_SIZE 256
#define DEFAULT_UDP_RECVMBOX_SIZE 256
#define DEFAULT_RAW_RECVMBOX_SIZE 256
/* Out-of-order segments are kept (a loss costs one retransmission, not a window) and reported
 * to the sender in SACK blocks; as a sender, lwIP reads the peer's SACK blocks to resend only
 * the holes (patches/0006), and with SACK judges loss by send time and probes a lost tail
 * (patches/0008). */
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
/* Congestion control from a model of the path (patches/0009, src/core/tcp_bbr.c): the window
 * and a pacing rate follow the measured bottleneck bandwidth and round trip, so random loss and
 * the drop bursts of a full socket buffer on the way do not cut the rate as they cut a
 * loss-based window (the cubic of patches/0007, what a connection with bbr_on = 0 uses).
 * The default for new connections: on the tunnel benchmark it carries many times more at 1 %
 * loss than cubic and about as much without loss. Microseconds of the port's clock: at gigabit
 * rates a millisecond is a tenth of a round trip. */
#define LWIP_TCP_BBR 1
#define TCP_BBR_DEFAULT 1
#define TCP_BBR_NOW_US() lwip_port_now_us()
/* 10 ms timers: delayed acknowledgements go out within 10 ms and retransmission timers run in
 * 20 ms steps instead of 250 ms and 500 ms (the patched RTO is kept in milliseconds); a
 * reordering window or a tail loss probe (patches/0008) is checked every 10 ms. */
#define TCP_TMR_INTERVAL 10
/* Initial retransmission timeout of RFC 6298. */
#define LWIP_TCP_RTO_TIME 1000
/* A connection attempt is resent every RTO without backing off: the most lwIP allows (12, for its
 * back-off table) keeps trying for about 13 s rather than 7, so a tunnel that comes up late (a
 * there that answers its handshake slowly, a path that falls back to a relay) still connects. */
#define TCP_SYNMAXRTX 12
#define LWIP_TCP_KEEPALIVE 1
/* Checksums are computed while data is copied into the send queue. */
#define LWIP_CHECKSUM_ON_COPY 1

/* ---- sockets API --------------------------------------------------------------------------- */

#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
/* lwip_-prefixed names only: the system's socket functions stay what they are. */
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
/* Socket number 0 is never handed out, so a zeroed variable is never a valid socket. */
#define LWIP_SOCKET_OFFSET 1
#define LWIP_SOCKET_POLL 1
#define LWIP_SOCKET_SELECT 0
/* Streams are used by one reader and one writer under a per-socket mutex (see stream.cc). */
#define LWIP_NETCONN_FULLDUPLEX 0
#define LWIP_NETCONN_SEM_PER_THREAD 0
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_RCVBUF 1
#define LWIP_SO_LINGER 1
#define SO_REUSE 1
/* The sockets API takes and returns the system's own sockaddr, pollfd and errno values. */
#define LWIP_SOCKET_EXTERNAL_HEADERS 1
#define LWIP_SOCKET_EXTERNAL_HEADER_SOCKETS_H "arch/sockets_ext.h"
#define LWIP_SOCKET_EXTERNAL_HEADER_INET_H "arch/inet_ext.h"

/* ---- diagnostics ---------------------------------------------------------------------------- */

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

#endif /* COBBLE_LWIPOPTS_H */
