#include "base/timers/timers.h"

#include <stdlib.h>
#include <time.h>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/runtime/globals.h"

static constexpr const char *KV_MODULE = "src/base/timers";

time_t timers_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

TIMERS *timers_init() {
  auto *list = static_cast<TIMERS *>(xmalloc(sizeof(TIMERS)));
  if (!list) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(TIMERS));
  pthread_mutex_init(&list->lock, nullptr);
  list->nextid = 0;
  list->head = nullptr;
  return list;
}

// Places t after every entry due at the same time or earlier, so equal due
// times run in insertion order. Caller holds the lock.
static void insert_sorted(TIMERS *list, TIMERS_LIST *t) {
  TIMERS_LIST *prev = nullptr, *cur = list->head;
  while (cur && cur->due <= t->due) {
    prev = cur;
    cur = cur->next;
  }
  t->prev = prev;
  t->next = cur;
  if (prev)
    prev->next = t;
  else
    list->head = t;
  if (cur) cur->prev = t;
}

int timers_add_at(TIMERS *list, int interval, int repeat, timer_callback callback, void *arg,
                  time_t now) {
  KV_ASSERT(list && callback);
  auto *t = static_cast<TIMERS_LIST *>(xmalloc(sizeof(TIMERS_LIST)));
  if (!t) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(TIMERS_LIST));
  pthread_mutex_lock(&list->lock);
  t->id = list->nextid++;
  t->interval = interval;
  t->due = now + interval;
  t->repeat = repeat;
  t->callback = callback;
  t->arg = arg;
  insert_sorted(list, t);
  int id = t->id;
  pthread_mutex_unlock(&list->lock);
  putlog(L_DEBUG, "added timer %d", id);
  return id;
}

int timers_add(TIMERS *list, int interval, int repeat, timer_callback callback, void *arg) {
  return timers_add_at(list, interval, repeat, callback, arg, timers_now());
}

void timers_check_at(TIMERS *list, time_t now) {
  if (!list) return;
  // Held while callbacks run: periodic work is serialised on this list.
  pthread_mutex_lock(&list->lock);
  while (list->head && list->head->due <= now) {
    TIMERS_LIST *t = list->head;
    t->callback(t->arg);
    list->head = t->next;
    if (list->head) list->head->prev = nullptr;
    if (t->repeat) {
      // A timer that fell behind resumes one second from now instead of
      // catching up every missed interval in a burst.
      t->due += t->interval;
      if (t->due <= now) t->due = now + 1;
      insert_sorted(list, t);
    } else {
      free(t);
    }
  }
  pthread_mutex_unlock(&list->lock);
}

void timers_check(TIMERS *list) { timers_check_at(list, timers_now()); }

void *timer_thread(void *) {
  for (;;) {
    struct timespec one = {1, 0};
    // A signal may cut the sleep short; the next check simply comes earlier.
    nanosleep(&one, nullptr);
    if (global) timers_check(global->timers);
  }
  return nullptr;
}

void timers_destroy(TIMERS *list) {
  if (!list) return;
  TIMERS_LIST *t = list->head;
  while (t) {
    TIMERS_LIST *next = t->next;
    free(t);
    t = next;
  }
  pthread_mutex_destroy(&list->lock);
  free(list);
}
