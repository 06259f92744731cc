/* lwIP's operating-system layer on POSIX threads: semaphores and mailboxes on a mutex and a
 * condition variable each, timed waits on the monotonic clock, the core lock with its owner
 * recorded (so that lwIP code run without it aborts at once), and one recursive mutex for
 * lwIP's short critical sections. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lwip/err.h"
#include "lwip/opt.h"
#include "lwip/sys.h"

/* ---- diagnostics ---------------------------------------------------------------------- */

void lwip_port_diag(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void lwip_port_assert(const char* msg, const char* file, int line) {
  fprintf(stderr, "lwIP: assertion \"%s\" failed at %s:%d\n", msg, file, line);
  fflush(stderr);
  abort();
}

static void fail(const char* what, int err) {
  fprintf(stderr, "lwIP port: %s: %s\n", what, strerror(err));
  fflush(stderr);
  abort();
}

/* ---- time ------------------------------------------------------------------------------- */

static uint64_t now_ms64(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Tests that drive lwIP's timers themselves replace the clock (lwip_port_set_clock). */
static u32_t (*clock_override)(void);

void lwip_port_set_clock(u32_t (*now)(void)) { __atomic_store_n(&clock_override, now, __ATOMIC_RELEASE); }

u32_t sys_now(void) {
  u32_t (*now)(void) = __atomic_load_n(&clock_override, __ATOMIC_ACQUIRE);
  return now != NULL ? now() : (u32_t)now_ms64();
}

u32_t sys_jiffies(void) { return (u32_t)now_ms64(); }

u32_t lwip_port_now_us(void) {
  u32_t (*now)(void) = __atomic_load_n(&clock_override, __ATOMIC_ACQUIRE);
  if (now != NULL) return now() * 1000u;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u);
}

/* The deadline `ms` milliseconds from now on the monotonic clock. */
static struct timespec deadline_in(u32_t ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

/* A condition variable whose timed waits count on the monotonic clock. */
static void cond_init(pthread_cond_t* c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int err = pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
  if (err != 0) fail("pthread_cond_init", err);
}

/* ---- lightweight protection ------------------------------------------------------------ */

static pthread_mutex_t protect_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

sys_prot_t sys_arch_protect(void) {
  pthread_mutex_lock(&protect_mu);
  return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
  (void)pval;
  pthread_mutex_unlock(&protect_mu);
}

void sys_init(void) {}

/* ---- the core lock ---------------------------------------------------------------------- */

static pthread_mutex_t core_mu = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
/* Read by other threads only to compare with their own id: relaxed atomics. */
static pthread_t core_holder;
static int core_held;
static pthread_t tcpip_thread;
static int tcpip_thread_marked;

void sys_lock_tcpip_core(void) {
  int err = pthread_mutex_lock(&core_mu);
  if (err != 0) fail("taking the core lock", err); /* EDEADLK: taken twice by one thread */
  __atomic_store_n(&core_holder, pthread_self(), __ATOMIC_RELAXED);
  __atomic_store_n(&core_held, 1, __ATOMIC_RELAXED);
}

void sys_unlock_tcpip_core(void) {
  __atomic_store_n(&core_held, 0, __ATOMIC_RELAXED);
  int err = pthread_mutex_unlock(&core_mu);
  if (err != 0) fail("releasing the core lock", err); /* EPERM: not held by this thread */
}

void sys_mark_tcpip_thread(void) {
  tcpip_thread = pthread_self();
  __atomic_store_n(&tcpip_thread_marked, 1, __ATOMIC_RELEASE);
}

void sys_check_core_locking(void) {
  /* Before tcpip_init has started the thread, lwIP is still single-threaded. */
  if (!__atomic_load_n(&tcpip_thread_marked, __ATOMIC_ACQUIRE)) return;
  if (!__atomic_load_n(&core_held, __ATOMIC_RELAXED) ||
      !pthread_equal(__atomic_load_n(&core_holder, __ATOMIC_RELAXED), pthread_self())) {
    lwip_port_assert("lwIP core function called without the core lock", __FILE__, __LINE__);
  }
}

/* ---- mutexes ------------------------------------------------------------------------------ */

struct sys_mutex {
  pthread_mutex_t mu;
};

err_t sys_mutex_new(sys_mutex_t* mutex) {
  struct sys_mutex* m = (struct sys_mutex*)malloc(sizeof *m);
  if (m == NULL) return ERR_MEM;
  pthread_mutex_init(&m->mu, NULL);
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) { pthread_mutex_lock(&(*mutex)->mu); }

void sys_mutex_unlock(sys_mutex_t* mutex) { pthread_mutex_unlock(&(*mutex)->mu); }

void sys_mutex_free(sys_mutex_t* mutex) {
  pthread_mutex_destroy(&(*mutex)->mu);
  free(*mutex);
  *mutex = NULL;
}

/* ---- semaphores ------------------------------------------------------------------------- */

struct sys_sem {
  pthread_mutex_t mu;
  pthread_cond_t cond;
  unsigned count;
};

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
  struct sys_sem* s = (struct sys_sem*)malloc(sizeof *s);
  if (s == NULL) return ERR_MEM;
  pthread_mutex_init(&s->mu, NULL);
  cond_init(&s->cond);
  s->count = count;
  *sem = s;
  return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
  struct sys_sem* s = *sem;
  pthread_mutex_lock(&s->mu);
  s->count++;
  pthread_cond_signal(&s->cond);
  pthread_mutex_unlock(&s->mu);
}

/* Waits until `*ready(arg)` under `mu`, at most `timeout` ms (0: forever). The milliseconds
 * waited, or SYS_ARCH_TIMEOUT. */
static u32_t wait_until(pthread_mutex_t* mu, pthread_cond_t* cond, int (*ready)(void*), void* arg,
                        u32_t timeout) {
  const uint64_t start = now_ms64();
  if (timeout == 0) {
    while (!ready(arg)) pthread_cond_wait(cond, mu);
  } else {
    const struct timespec deadline = deadline_in(timeout);
    while (!ready(arg)) {
      int err = pthread_cond_timedwait(cond, mu, &deadline);
      if (err == ETIMEDOUT && !ready(arg)) return SYS_ARCH_TIMEOUT;
    }
  }
  uint64_t waited = now_ms64() - start;
  /* SYS_ARCH_TIMEOUT is reserved for the timeout itself. */
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)waited;
}

static int sem_ready(void* arg) { return ((struct sys_sem*)arg)->count > 0; }

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
  struct sys_sem* s = *sem;
  pthread_mutex_lock(&s->mu);
  u32_t waited = wait_until(&s->mu, &s->cond, sem_ready, s, timeout);
  if (waited != SYS_ARCH_TIMEOUT) s->count--;
  pthread_mutex_unlock(&s->mu);
  return waited;
}

void sys_sem_free(sys_sem_t* sem) {
  struct sys_sem* s = *sem;
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mu);
  free(s);
  *sem = NULL;
}

/* ---- mailboxes ---------------------------------------------------------------------------- */

/* A bounded queue of pointers. The ring grows on demand up to `limit` entries, so a socket's
 * receive mailbox sized for a full window costs memory only while it holds that much. */
struct sys_mbox {
  pthread_mutex_t mu;
  pthread_cond_t not_empty;
  pthread_cond_t not_full;
  void** ring;
  unsigned cap;   /* entries allocated (a power of two) */
  unsigned limit; /* most entries held at once */
  unsigned head;  /* index of the oldest entry */
  unsigned len;
};

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
  struct sys_mbox* m = (struct sys_mbox*)calloc(1, sizeof *m);
  if (m == NULL) return ERR_MEM;
  m->limit = size > 0 ? (unsigned)size : 1;
  m->cap = 8;
  m->ring = (void**)malloc(m->cap * sizeof *m->ring);
  if (m->ring == NULL) {
    free(m);
    return ERR_MEM;
  }
  pthread_mutex_init(&m->mu, NULL);
  cond_init(&m->not_empty);
  cond_init(&m->not_full);
  *mbox = m;
  return ERR_OK;
}

/* Appends `msg`; false when the mailbox is at its limit or the ring cannot grow. mu held. */
static int mbox_push(struct sys_mbox* m, void* msg) {
  if (m->len >= m->limit) return 0;
  if (m->len == m->cap) {
    unsigned cap = m->cap * 2;
    void** ring = (void**)malloc(cap * sizeof *ring);
    if (ring == NULL) return 0;
    for (unsigned i = 0; i < m->len; i++) ring[i] = m->ring[(m->head + i) & (m->cap - 1)];
    free(m->ring);
    m->ring = ring;
    m->cap = cap;
    m->head = 0;
  }
  m->ring[(m->head + m->len) & (m->cap - 1)] = msg;
  m->len++;
  pthread_cond_signal(&m->not_empty);
  return 1;
}

static void* mbox_pop(struct sys_mbox* m) {
  void* msg = m->ring[m->head];
  m->head = (m->head + 1) & (m->cap - 1);
  m->len--;
  pthread_cond_signal(&m->not_full);
  return msg;
}

static int mbox_not_full(void* arg) {
  struct sys_mbox* m = (struct sys_mbox*)arg;
  return m->len < m->limit;
}

static int mbox_not_empty(void* arg) { return ((struct sys_mbox*)arg)->len > 0; }

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
  struct sys_mbox* m = *mbox;
  pthread_mutex_lock(&m->mu);
  for (;;) {
    wait_until(&m->mu, &m->not_full, mbox_not_full, m, 0);
    if (mbox_push(m, msg)) break;
    /* Only a failed allocation gets here: try again once something was taken. */
    pthread_cond_wait(&m->not_full, &m->mu);
  }
  pthread_mutex_unlock(&m->mu);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
  struct sys_mbox* m = *mbox;
  pthread_mutex_lock(&m->mu);
  int ok = mbox_push(m, msg);
  pthread_mutex_unlock(&m->mu);
  return ok ? ERR_OK : ERR_MEM;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
  struct sys_mbox* m = *mbox;
  pthread_mutex_lock(&m->mu);
  u32_t waited = wait_until(&m->mu, &m->not_empty, mbox_not_empty, m, timeout);
  if (waited != SYS_ARCH_TIMEOUT) {
    void* got = mbox_pop(m);
    if (msg != NULL) *msg = got;
  } else if (msg != NULL) {
    *msg = NULL;
  }
  pthread_mutex_unlock(&m->mu);
  return waited;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
  struct sys_mbox* m = *mbox;
  u32_t out = SYS_MBOX_EMPTY;
  pthread_mutex_lock(&m->mu);
  if (m->len > 0) {
    void* got = mbox_pop(m);
    if (msg != NULL) *msg = got;
    out = 0;
  }
  pthread_mutex_unlock(&m->mu);
  return out;
}

void sys_mbox_free(sys_mbox_t* mbox) {
  struct sys_mbox* m = *mbox;
  pthread_cond_destroy(&m->not_full);
  pthread_cond_destroy(&m->not_empty);
  pthread_mutex_destroy(&m->mu);
  free(m->ring);
  free(m);
  *mbox = NULL;
}

/* ---- threads ------------------------------------------------------------------------------ */

struct sys_thread {
  pthread_t id;
  lwip_thread_fn fn;
  void* arg;
};

static void* thread_main(void* p) {
  struct sys_thread* t = (struct sys_thread*)p;
  t->fn(t->arg);
  return NULL;
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn fn, void* arg, int stacksize,
                            int prio) {
  (void)prio;
  /* Lives as long as the thread, which is as long as the process (lwIP never stops one). */
  struct sys_thread* t = (struct sys_thread*)malloc(sizeof *t);
  if (t == NULL) fail("starting an lwIP thread", ENOMEM);
  t->fn = fn;
  t->arg = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stacksize > 0) pthread_attr_setstacksize(&attr, (size_t)stacksize);
  int err = pthread_create(&t->id, &attr, thread_main, t);
  pthread_attr_destroy(&attr);
  if (err != 0) fail("starting an lwIP thread", err);
  if (name != NULL) {
    char short_name[16];
    snprintf(short_name, sizeof short_name, "%s", name);
    pthread_setname_np(t->id, short_name);
  }
  return t;
}
