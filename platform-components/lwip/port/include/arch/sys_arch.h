/* lwIP's operating-system types on POSIX threads: semaphores, mutexes and mailboxes are
 * heap objects behind a pointer (null: invalid), implemented in sys_arch.c. */
#ifndef COBBLE_LWIP_ARCH_SYS_ARCH_H
#define COBBLE_LWIP_ARCH_SYS_ARCH_H

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

typedef struct sys_sem* sys_sem_t;
#define sys_sem_valid(sem) (((sem) != NULL) && (*(sem) != NULL))
#define sys_sem_valid_val(sem) ((sem) != NULL)
#define sys_sem_set_invalid(sem) \
  do {                           \
    if ((sem) != NULL) {         \
      *(sem) = NULL;             \
    }                            \
  } while (0)
#define sys_sem_set_invalid_val(sem) \
  do {                               \
    (sem) = NULL;                    \
  } while (0)

typedef struct sys_mutex* sys_mutex_t;
#define sys_mutex_valid(mutex) (((mutex) != NULL) && (*(mutex) != NULL))
#define sys_mutex_set_invalid(mutex) \
  do {                               \
    if ((mutex) != NULL) {           \
      *(mutex) = NULL;               \
    }                                \
  } while (0)

typedef struct sys_mbox* sys_mbox_t;
#define sys_mbox_valid(mbox) (((mbox) != NULL) && (*(mbox) != NULL))
#define sys_mbox_valid_val(mbox) ((mbox) != NULL)
#define sys_mbox_set_invalid(mbox) \
  do {                             \
    if ((mbox) != NULL) {          \
      *(mbox) = NULL;              \
    }                              \
  } while (0)
#define sys_mbox_set_invalid_val(mbox) \
  do {                                 \
    (mbox) = NULL;                     \
  } while (0)

typedef struct sys_thread* sys_thread_t;

/* SYS_ARCH_PROTECT nests (one recursive mutex); the value is unused. */
typedef int sys_prot_t;

#ifdef __cplusplus
extern "C" {
#endif
/* Replaces the millisecond clock lwIP reads (sys_now) with `now`, or restores the system's
 * monotonic clock when it is null. For tests that run lwIP without its thread and call its
 * timers themselves at the times they choose. */
void lwip_port_set_clock(u32_t (*now)(void));
/* Microseconds on the same clock (a replaced clock's milliseconds times 1000); wraps. */
u32_t lwip_port_now_us(void);
#ifdef __cplusplus
}
#endif

#endif /* COBBLE_LWIP_ARCH_SYS_ARCH_H */
