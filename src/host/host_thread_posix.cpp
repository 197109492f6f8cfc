// Threads on Linux: pthreads with the asked stack size and a name cut to 15 characters.
#include "host.h"

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

struct host_thread_handle {
  pthread_t thread;
};

namespace {

// What the new thread needs; it owns and frees this, so a detached handle can go first.
struct thread_start {
  host_thread_fn fn;
  void* arg;
  bool named;
  char name[HOST_THREAD_NAME_MAX + 1];
};

void* host_thread_entry(void* p) {
  thread_start start = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  if (start.named) host_thread_set_name(start.name);
  start.fn(start.arg);
  return nullptr;
}

void copy_cut_name(char (&out)[HOST_THREAD_NAME_MAX + 1], const char* name) {
  std::strncpy(out, name, HOST_THREAD_NAME_MAX);
  out[HOST_THREAD_NAME_MAX] = '\0';
}

}  // namespace

host_thread_handle* host_thread_start(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name) {
  thread_start* start = new thread_start{fn, arg, name != nullptr, {}};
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
  int rc = pthread_create(&t->thread, &attr, host_thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    delete t;
    return nullptr;
  }
  return t;
}

void host_thread_join(host_thread_handle* t) {
  if (t == nullptr) return;
  pthread_join(t->thread, nullptr);
  delete t;
}

void host_thread_detach(host_thread_handle* t) {
  if (t == nullptr) return;
  pthread_detach(t->thread);
  delete t;
}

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

std::uint64_t host_thread_id() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }
