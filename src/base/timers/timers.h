// One-second timer list run by the timer thread.
#pragma once

#include <pthread.h>
#include <time.h>

typedef void (*timer_callback)(void *arg);

struct TIMERS_LIST {
  TIMERS_LIST *prev, *next;
  int id;
  int interval;  // seconds
  time_t due;    // monotonic seconds
  int repeat;
  timer_callback callback;
  void *arg;
};

struct TIMERS {
  pthread_mutex_t lock;
  int nextid;
  TIMERS_LIST *head;
};

TIMERS *timers_init();
int timers_add(TIMERS *list, int interval, int repeat, timer_callback callback, void *arg);
void timers_check(TIMERS *list);
// The clock of due times: monotonic seconds, so a step of the wall clock
// neither stalls nor bursts the timers.
time_t timers_now();
// timers_add and timers_check with the clock reading supplied by the caller
// (the plain forms pass timers_now()); lets tests drive the list in time.
int timers_add_at(TIMERS *list, int interval, int repeat, timer_callback callback, void *arg,
                  time_t now);
void timers_check_at(TIMERS *list, time_t now);
// Forever: sleep one second, then timers_check on global->timers.
void *timer_thread(void *unused);
void timers_destroy(TIMERS *list);
