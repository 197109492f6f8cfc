// Threads on Linux: pthreads with the asked stack size and a name cut to 15 characters.
#include "host.h"

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The gate of a thread started suspended: the thread waits for `open` before it runs
// its function. Shared by the handle and the thread, so either may go first.
struct thread_gate {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool open = false;
};

}  // namespace

struct host_thread_handle {
  pthread_t thread;
  std::shared_ptr<thread_gate> gate;  // null: started running
  bool ended = false;                 // joined by host_thread_wait
};

namespace {

// What the new thread needs; it owns and frees this, so a detached handle can go first.
struct thread_start {
  host_thread_fn fn;
  void* arg;
  bool named;
  char name[HOST_THREAD_NAME_MAX + 1];
  std::shared_ptr<thread_gate> gate;
};

void* host_thread_entry(void* p) {
  thread_start start = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  if (start.named) host_thread_set_name(start.name);
  if (start.gate) {
    thread_gate& g = *start.gate;
    pthread_mutex_lock(&g.lock);
    while (!g.open) pthread_cond_wait(&g.cond, &g.lock);
    pthread_mutex_unlock(&g.lock);
    start.gate.reset();
  }
  start.fn(start.arg);
  return nullptr;
}

void copy_cut_name(char (&out)[HOST_THREAD_NAME_MAX + 1], const char* name) {
  std::strncpy(out, name, HOST_THREAD_NAME_MAX);
  out[HOST_THREAD_NAME_MAX] = '\0';
}

host_thread_handle* start_thread(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name, bool suspended) {
  thread_start* start = new thread_start{fn, arg, name != nullptr, {}, nullptr};
  if (suspended) start->gate = std::make_shared<thread_gate>();
  if (name != nullptr) copy_cut_name(start->name, name);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return nullptr;
  }
  if (stack_size != 0) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    if (stack_size < least) stack_size = least;
    stack_size = (stack_size + page - 1) & ~(page - 1);
    pthread_attr_setstacksize(&attr, stack_size);
  }
  host_thread_handle* t = new host_thread_handle;
  t->gate = start->gate;
  int rc = pthread_create(&t->thread, &attr, host_thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    delete t;
    return nullptr;
  }
  return t;
}

}  // namespace

host_thread_handle* host_thread_start(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name) {
  return start_thread(fn, arg, stack_size, name, false);
}

host_thread_handle* host_thread_start_suspended(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name) {
  return start_thread(fn, arg, stack_size, name, true);
}

void host_thread_resume(host_thread_handle* t) {
  if (t == nullptr || !t->gate) return;
  thread_gate& g = *t->gate;
  pthread_mutex_lock(&g.lock);
  g.open = true;
  pthread_cond_broadcast(&g.cond);
  pthread_mutex_unlock(&g.lock);
}

void host_thread_join(host_thread_handle* t) {
  if (t == nullptr) return;
  if (!t->ended) pthread_join(t->thread, nullptr);
  delete t;
}

void host_thread_detach(host_thread_handle* t) {
  if (t == nullptr) return;
  if (!t->ended) pthread_detach(t->thread);
  delete t;
}

bool host_thread_wait(host_thread_handle* t, int timeout_ms) {
  if (t == nullptr || t->ended) return true;
  if (timeout_ms < 0) {
    t->ended = pthread_join(t->thread, nullptr) == 0;
    return t->ended;
  }
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);  // pthread_timedjoin_np measures the real-time clock
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  t->ended = pthread_timedjoin_np(t->thread, nullptr, &deadline) == 0;
  return t->ended;
}

std::uint64_t host_thread_cpu_time_us(host_thread_handle* t) {
  if (t == nullptr || t->ended) return 0;
  clockid_t clock;
  if (pthread_getcpuclockid(t->thread, &clock) != 0) return 0;
  timespec used;
  if (clock_gettime(clock, &used) != 0) return 0;
  return static_cast<std::uint64_t>(used.tv_sec) * 1000000u + static_cast<std::uint64_t>(used.tv_nsec) / 1000u;
}

void host_thread_raise_priority(host_thread_handle*) {}

void host_thread_yield() { sched_yield(); }

void host_thread_set_name(const char* name) {
  if (name == nullptr) return;
  char cut[HOST_THREAD_NAME_MAX + 1];
  copy_cut_name(cut, name);
  pthread_setname_np(pthread_self(), cut);
}

std::string host_thread_get_name() {
  char name[HOST_THREAD_NAME_MAX + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string();
  return std::string(name);
}

std::string host_thread_name_of(host_thread_handle* t) {
  char name[HOST_THREAD_NAME_MAX + 1] = {};
  if (t == nullptr || pthread_getname_np(t->thread, name, sizeof name) != 0) return std::string();
  return std::string(name);
}

std::uint64_t host_thread_id() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

namespace {

// The calling thread's alternate signal stack of our own, and the one it replaced (the
// sanitizers install theirs at thread start and free it at thread end): at thread exit
// the earlier one is put back before ours is unmapped.
struct alt_signal_stack {
  void* mem = nullptr;
  std::size_t size = 0;
  stack_t previous{};
  ~alt_signal_stack() {
    if (mem == nullptr) return;
    stack_t now{};
    if (sigaltstack(nullptr, &now) == 0 && now.ss_sp == mem) {
      stack_t back = previous;
      if (back.ss_sp == nullptr) back.ss_flags = SS_DISABLE;
      sigaltstack(&back, nullptr);
    }
    munmap(mem, size);
  }
};
thread_local alt_signal_stack t_alt_stack;

}  // namespace

// The fault handler runs on the alternate signal stack (SA_ONSTACK), so a stack overflow
// can still be reported: the guarantee is an alternate stack of that size.
bool host_thread_set_stack_guarantee(std::size_t bytes) {
  alt_signal_stack& a = t_alt_stack;
  if (a.mem != nullptr) return a.size >= bytes;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return false;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= bytes) return true;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t mine{};
  mine.ss_sp = mem;
  mine.ss_size = bytes;
  if (sigaltstack(&mine, nullptr) != 0) {
    munmap(mem, bytes);
    return false;
  }
  a.mem = mem;
  a.size = bytes;
  a.previous = (current.ss_flags & SS_DISABLE) ? stack_t{} : current;
  return true;
}
