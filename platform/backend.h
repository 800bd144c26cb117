// backend.h - what each platform backend (posix/, win32/) implements. The
// portable layer in common.cpp implements platform.h on top of it, adding the
// test seams (injected failures, the replaceable wall clock, the record of
// timer arming) once for every platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plat::backend {

plc_handle sem_create(int initial_count);
bool sem_try_take(plc_handle sem);
bool sem_take(plc_handle sem);
bool sem_give(plc_handle sem);
bool sem_close(plc_handle sem);

plc_handle timer_create();
bool timer_arm(plc_handle timer, int64_t due_100ns, uint64_t period_ns);
uint64_t timer_period_granted(uint64_t period_ns);
bool timer_wait(plc_handle timer);
bool timer_close(plc_handle timer);

plc_handle thread_create(thread_fn fn, void *arg);
bool thread_join(plc_handle thread);
bool thread_close(plc_handle thread);
void thread_yield();
int objects_open();

void cs_init(plc_critical_section *cs);
void cs_enter(plc_critical_section *cs);
void cs_leave(plc_critical_section *cs);
void cs_delete(plc_critical_section *cs);

int last_error();
void set_last_error(int code);

wall_time wall_clock();
void request_timer_resolution_1ms();

void *mem_alloc(std::size_t size);
void mem_free(void *p);

int64_t monotonic_ns();

setting thread_set_realtime(int priority);
setting thread_set_timer_slack(int64_t ns);
setting thread_set_cpu(int cpu);
int lowest_usable_cpu();
setting lock_memory();
thread_settings current_thread_settings();
bool drop_thread_rights();

std::FILE *file_open_regular(const char *name, file_mode mode, uint64_t *size);
file_kind kind_of(const char *name);

}  // namespace plat::backend
