// The platform layer: what the runtime needs of the host operating system, in the
// project's own terms. host_*_posix.cpp and host_*_win32.cpp implement it; nothing
// outside those files includes a platform header.
//
// Text rule: inside the runtime every host path, environment value and dialog or
// window text is UTF-8. Only the *_win32 files convert, to UTF-16 at each Win32 call
// (host_utf8_to_utf16 / host_utf16_to_utf8 below), and they use the W form of every
// call that takes or returns such text. The POSIX side passes UTF-8 through unchanged.
// Files are opened through host_fopen, never std::fopen (tools/test checks both).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// ---- Limits -----------------------------------------------------------------------

// UTF-16 units of a Windows path without its terminator (MAX_PATH less one); a longer
// path is refused, never cut.
inline constexpr std::size_t HOST_PATH_UNITS_MAX = 259;

inline constexpr std::size_t HOST_GRANULE = 0x10000;  // commit granule: 64 KiB, the Windows allocation granularity
inline constexpr int HOST_THREAD_NAME_MAX = 15;       // Linux thread names hold 15 characters; longer ones are cut
inline constexpr int HOST_BACKTRACE_MAX = 256;        // frames one back-trace keeps; deeper stacks are cut there
inline constexpr int HOST_RESERVE_TRIES = 16;         // attempts at an aligned reservation before reporting failure

// ---- Virtual memory -------------------------------------------------------------

enum host_prot { HOST_PROT_NONE = 0, HOST_PROT_READ = 1, HOST_PROT_READWRITE = 3 };

// Reserves `size` bytes of address space with a 64 KiB-aligned base, read/write once
// committed. Linux: an anonymous no-reserve mapping (demand-zero, nothing to commit);
// Windows: reserved only, committed by host_vm_commit or the fault handler. Null on failure.
void* host_vm_reserve(std::size_t size);
// Releases a whole reservation made by host_vm_reserve (p and size as reserved).
void host_vm_release(void* p, std::size_t size);
// Commits [p, p + size) (rounded out to granules) read/write, zero-filled. Committing
// committed memory succeeds. False when the host refuses.
bool host_vm_commit(void* p, std::size_t size);
// Changes the protection of committed pages. False on failure.
bool host_vm_protect(void* p, std::size_t size, host_prot prot);
// The fault handler's first-touch commit: commits the reserved, not yet committed
// pages of the granule holding p, read/write and zero, when p's own page is one of
// them; committed pages of the granule keep their contents and protection. False
// when p's page is committed already (a protection fault: a read-only or guard page)
// or lies in no reservation. Linux maps a reservation whole, so there it is false.
bool host_vm_commit_reserved(void* p);
// True when the page holding p is committed. Linux has no separate commit: there it
// means mapped, so it holds everywhere inside a reservation.
bool host_vm_is_committed(const void* p);
// True when the page holding p is committed and can be read: neither no-access nor (on
// Windows) a guard page. A read-only page is accessible.
bool host_vm_is_accessible(const void* p);
// The length of the committed run that starts at p (0 when p is not committed), at
// most `max`; a change of protection does not end a run.
std::size_t host_vm_committed_run(const void* p, std::size_t max);

// ---- Fault handler ----------------------------------------------------------------

// Called on an access violation with the faulting data address. Returns true when it
// made the access valid (the instruction is then resumed), false to pass it on.
using host_fault_fn = bool (*)(void* fault_addr);
// Installs the handler first in line (Windows: vectored handler; Linux: SIGSEGV and
// SIGBUS). One handler per process; a second call replaces it, and null passes every
// fault on. A fault the handler passes on goes to the handler that was there before
// (Linux: restored, so the fault re-raises into it; Windows: the next handler).
void host_fault_handler_install(host_fault_fn fn);
// Called on the faulting thread when a fault is passed on (by the handler, or with no
// handler installed), before the previous handler gets it; one per process, null
// removes it. Linux: from the signal handler, so it may make only async-signal-safe
// calls; installing it also takes SIGSEGV and SIGBUS, so it runs even before a fault
// handler is installed. Windows: never called: a fault passed on reaches the
// unhandled-exception filter, which the crash paths use there.
using host_fault_passed_fn = void (*)();
void host_fault_passed_hook_install(host_fault_passed_fn fn);

// ---- Write trap -------------------------------------------------------------------

inline constexpr std::size_t HOST_TRAP_PAGE = 0x1000;  // the trapped unit: one 4 KiB page

// Reports writes into one page and lets each land. The page is made read-only; a write
// fault inside it is offered first, before the fault handler above (Windows: a vectored
// handler added in front; Linux: the one signal entry asks the trap, then the fault
// handler, and only a fault neither takes is passed on). When on_write takes it (true),
// the page turns writable, the writing thread's trap flag is set, and after that one
// instruction on_step runs on the same thread; the page turns read-only again once no
// thread is between its fault and its step. A thread that faults again while its own
// step is pending (another thread protected the page meanwhile) is offered the write
// once more. on_write false passes the fault on as if there were no trap.
//   on_write(data address, address of the writing instruction); on_step().
// Both run inside the fault (Linux: a signal handler). One trap per process: arming
// again moves it (the old page turns writable). False when the page cannot be made
// read-only: nothing is trapped then.
using host_write_trap_fn = bool (*)(void* data_addr, void* insn_addr);
using host_write_step_fn = void (*)();
bool host_write_trap_arm(void* page, host_write_trap_fn on_write, host_write_step_fn on_step);
// Ends the trap: its page turns writable and nothing is reported (tests).
void host_write_trap_disarm();
// Threads between a trapped write and its single step right now (tests).
int host_write_trap_pending();

// ---- Threads ----------------------------------------------------------------------

struct host_thread_handle;  // opaque
using host_thread_fn = void (*)(void* arg);
// Starts a thread with the given stack size (0: the host default) and description.
// Null on failure.
host_thread_handle* host_thread_start(host_thread_fn fn, void* arg, std::size_t stack_size, const char* name);
// Waits for the thread to end and frees its handle. Null is ignored.
void host_thread_join(host_thread_handle* t);
// Lets the thread run on; its handle is freed. Null is ignored.
void host_thread_detach(host_thread_handle* t);
// Describes the calling thread (Windows: SetThreadDescription, looked up at run time,
// nothing set when missing; Linux: pthread name cut to 15 characters).
void host_thread_set_name(const char* name);
// The calling thread's description as the host reports it ("" when none can be read).
std::string host_thread_get_name();
// The same for a running thread of ours ("" for null or when none can be read).
std::string host_thread_name_of(host_thread_handle* t);
// The calling thread's host id.
std::uint64_t host_thread_id();
// Starts a thread like host_thread_start that does not run `fn` until
// host_thread_resume (Windows: CREATE_SUSPENDED; Linux: a gate before `fn`).
host_thread_handle* host_thread_start_suspended(host_thread_fn fn, void* arg, std::size_t stack_size,
                                               const char* name);
// Lets a thread started suspended run; a second call does nothing.
void host_thread_resume(host_thread_handle* t);
// Waits up to timeout_ms (negative: forever) for the thread to end; true when it has.
// The handle stays valid (join or detach it afterwards).
bool host_thread_wait(host_thread_handle* t, int timeout_ms);
// Processor time the thread has used, kernel plus user, in microseconds (0 when the
// host cannot tell, or for an ended thread whose time is gone).
std::uint64_t host_thread_cpu_time_us(host_thread_handle* t);
// Raises the thread's host priority one step above normal (nothing where an
// unprivileged process cannot: Linux).
void host_thread_raise_priority(host_thread_handle* t);
// Gives up the processor to another ready thread.
void host_thread_yield();
// Keeps `bytes` of the calling thread's stack for handling a stack overflow
// (Windows: SetThreadStackGuarantee; Linux: an alternate signal stack of that size,
// which the fault handler's SA_ONSTACK uses, freed when the thread ends).
// False when the host refused (the thread keeps its old guarantee; callers go on).
bool host_thread_set_stack_guarantee(std::size_t bytes);

// ---- Events -----------------------------------------------------------------------

struct host_event;  // opaque
// A manual-reset event stays set until reset; an auto-reset one releases one waiter.
host_event* host_event_create(bool manual_reset, bool initially_set);
void host_event_destroy(host_event* e);
void host_event_set(host_event* e);
void host_event_reset(host_event* e);
// Waits up to timeout_ms (negative: forever). True when the event was set.
bool host_event_wait(host_event* e, int timeout_ms);

struct host_sem;  // opaque
// A counting semaphore whose post may be made from a signal handler (Linux: a POSIX
// semaphore; Windows: a semaphore object): the crash paths wake a thread with it.
// Null on failure.
host_sem* host_sem_create();
void host_sem_destroy(host_sem* s);  // null is ignored
void host_sem_post(host_sem* s);     // async-signal-safe
// Waits up to timeout_ms (negative: forever) and takes one count. True when taken.
bool host_sem_wait(host_sem* s, int timeout_ms);

// ---- Time -------------------------------------------------------------------------

std::uint64_t host_perf_counter();
std::uint64_t host_perf_frequency();  // counts per second
// CPU time (kernel + user) used so far by the whole process and by the calling thread,
// in 100-ns units; false (both 0) when the platform cannot tell.
bool host_cpu_times(std::uint64_t* process_100ns, std::uint64_t* thread_100ns);
void host_sleep_ms(unsigned ms);
// Ends the process at once with code, running no exit handlers and, on Windows, no
// library detach routines either (a graphics driver's detach can crash or hang when the
// thread it was serving was stopped in the middle of a call).
[[noreturn]] void host_exit_now(int code);
// A routine host_exit_now runs first (once, on the exiting thread): the render thread's
// owner uses it to bring the GPU to rest before the process goes. Null: none.
void host_set_exit_hook(void (*hook)());
void host_sleep_us(unsigned us);
// Sleeps `us` microseconds once on the host's finest relative timer (Windows: a
// high-resolution waitable timer kept per thread, else a plain one, else Sleep in
// whole milliseconds; Linux: clock_nanosleep on the monotonic clock).
void host_sleep_precise_us(std::uint64_t us);
// The real-time clock: seconds and nanoseconds since 1970-01-01 UTC.
void host_realtime(std::uint64_t* seconds, std::uint64_t* nanoseconds);
// The local time zone: the standard offset east of UTC in minutes, and the summer-time
// offset in minutes while summer time is in effect (else 0). False when the host
// cannot tell.
bool host_time_zone(std::int32_t* standard_minutes, std::int32_t* summer_minutes);
// The local offset east of UTC in force now, in seconds, summer time included (Linux:
// tm_gmtoff of localtime_r, honouring TZ; Windows: the time-zone information's bias for
// the current period). False when the host cannot tell.
bool host_local_offset_seconds(std::int32_t* seconds);

// ---- Locks, condition variables, one-time initialisation --------------------------------

struct host_mutex;  // opaque; not recursive
struct host_cond;   // opaque
host_mutex* host_mutex_create();  // null on failure
void host_mutex_destroy(host_mutex* m);
void host_mutex_lock(host_mutex* m);
void host_mutex_unlock(host_mutex* m);
host_cond* host_cond_create();  // null on failure
void host_cond_destroy(host_cond* c);
// Releases m, waits up to timeout_ms (negative: forever) for a signal, takes m again.
// False on time-out; a true answer may be spurious, so callers re-check their state.
bool host_cond_wait(host_cond* c, host_mutex* m, std::int64_t timeout_ms);
void host_cond_signal(host_cond* c);     // wakes one waiter
void host_cond_broadcast(host_cond* c);  // wakes every waiter
// A zero-initialised flag for host_once (static storage needs no constructor).
struct host_once_flag {
  alignas(8) unsigned char raw[8];
};
// Runs fn exactly once per flag; concurrent callers wait until it has run.
void host_once(host_once_flag* flag, void (*fn)());

// ---- Kernel-object primitives ------------------------------------------------------
// A recursive lock: the holder may enter again; it is free once left as often as entered.
struct host_rlock;  // opaque
host_rlock* host_rlock_create();  // null on failure
void host_rlock_destroy(host_rlock* l);  // only while nobody holds it
void host_rlock_enter(host_rlock* l);
bool host_rlock_try_enter(host_rlock* l);  // true when entered
void host_rlock_leave(host_rlock* l);
// Leaves the lock (entered once by the caller), waits up to timeout_ms (negative:
// forever) for a signal of c, and enters it again. False on time-out; a true answer may
// be spurious.
bool host_cond_wait_rlock(host_cond* c, host_rlock* l, std::int64_t timeout_ms);

// A reader-writer lock whose read holds belong to nobody: any thread may release one
// (a guest read lock may be released by another guest thread). Write holds are left
// by their holder. Windows: an SRW lock; Linux: a lock of our own.
struct host_rwlock;  // opaque
host_rwlock* host_rwlock_create();  // null on failure
void host_rwlock_destroy(host_rwlock* l);  // only while nobody holds it
void host_rwlock_lock_shared(host_rwlock* l);
bool host_rwlock_try_shared(host_rwlock* l);
void host_rwlock_unlock_shared(host_rwlock* l);
void host_rwlock_lock_exclusive(host_rwlock* l);
bool host_rwlock_try_exclusive(host_rwlock* l);
void host_rwlock_unlock_exclusive(host_rwlock* l);

// A counting semaphore with a maximum; a release beyond the maximum adds up to it.
struct host_sema;  // opaque
host_sema* host_sema_create(std::int32_t initial, std::int32_t maximum);  // null on failure
void host_sema_destroy(host_sema* s);
void host_sema_release(host_sema* s, std::int32_t count);
// Takes one count, waiting up to timeout_ms (negative: forever); false on time-out.
bool host_sema_wait(host_sema* s, int timeout_ms);

// Waits up to timeout_ms (negative: forever) until the semaphore has a count (taken)
// or the event is set (an auto-reset event is reset). The answer says which fired.
enum host_either { HOST_EITHER_TIMEOUT = 0, HOST_EITHER_SEMA = 1, HOST_EITHER_EVENT = 2 };
host_either host_wait_sema_or_event(host_sema* s, host_event* e, int timeout_ms);

// ---- Text across the platform boundary ---------------------------------------------

// Strict conversions: an invalid UTF-8 sequence (overlong, surrogate, past U+10FFFF,
// cut short) or an unpaired surrogate is refused with false and an empty *out, never
// half-converted.
bool host_utf8_to_utf16(std::string_view utf8, std::u16string* out);
bool host_utf16_to_utf8(std::u16string_view utf16, std::string* out);
// A path for a Win32 call: as host_utf8_to_utf16, and refused when it needs more than
// HOST_PATH_UNITS_MAX units.
bool host_path_to_utf16(std::string_view utf8, std::u16string* out);

// The process's arguments in UTF-8, for main to hand on: POSIX passes argv through;
// Windows reads the command line as UTF-16 (an argument that cannot be converted keeps
// the C runtime's narrow form). The array lives as long as the process; *argc may
// change only if the host splits the line differently from the C runtime.
char** host_utf8_argv(int* argc, char** argv);

// ---- Fibers ---------------------------------------------------------------------------
// Cooperative contexts on one host thread: a fiber runs until it switches to another,
// and only the thread that switched to it runs it. Windows: the system's fibers;
// Linux: ucontext with stacks of our own (a no-access guard page below each), every
// switch announced to the address and thread sanitizers.
struct host_fiber;  // opaque
using host_fiber_fn = void (*)(void* arg);
// The calling thread as a fiber, made one on first use (Windows: ConvertThreadToFiber);
// the same handle on every later call on that thread, valid until the thread ends.
// Null when the host refuses.
host_fiber* host_fiber_of_thread();
// A fiber that runs fn(arg) when first switched to, on a stack with stack_reserve bytes
// reserved. fn must not return: it ends with host_fiber_switch_final. Null on failure.
host_fiber* host_fiber_create(std::size_t stack_reserve, host_fiber_fn fn, void* arg);
// Switches the calling thread from the fiber it runs (its own, or one it switched to)
// to `to`; returns when some fiber switches back to this one.
void host_fiber_switch(host_fiber* to);
// The last switch of the calling fiber: it is never resumed, only deleted.
[[noreturn]] void host_fiber_switch_final(host_fiber* to);
// Frees a fiber made by host_fiber_create that is not running; nothing on its stack is
// unwound. Null is ignored.
void host_fiber_delete(host_fiber* f);

// ---- Environment --------------------------------------------------------------------

// Names and values are UTF-8. Values set or unset here are seen by host_env_get and
// by child processes (Windows: the C runtime's wide environment and the process
// environment). False for an empty name or one holding '=' (Windows: also for text
// that is not valid UTF-8). Windows cannot hold an empty value: setting "" there
// unsets the variable.
bool host_env_set(const char* name, const char* value);
bool host_env_unset(const char* name);
// The value as UTF-8, null when unset (Windows: also when the value cannot be
// converted). As with getenv, the text stays valid until the variable is set again.
const char* host_env_get(const char* name);
// True when standard error is a terminal (a console), false when it goes to a file or pipe.
bool host_stderr_is_terminal();

// ---- Files and folders --------------------------------------------------------------

inline constexpr char HOST_PATH_SEP =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
// True when c separates path components ('/' everywhere, '\\' too on Windows).
inline constexpr bool host_is_path_sep(char c) { return c == '/' || c == HOST_PATH_SEP; }
// Opens a file (UTF-8 path) as std::fopen does; null on failure, also for a path the
// host cannot represent.
std::FILE* host_fopen(const char* path, const char* mode);
bool host_path_exists(const char* path);
bool host_is_dir(const char* path);
bool host_is_file(const char* path);
// Deletes a file; true when it was deleted.
bool host_file_remove(const char* path);
// Creates one folder; true when it exists afterwards.
bool host_mkdir(const char* path);
// Creates a folder and its missing parents; true when it exists afterwards.
bool host_mkdirs(const char* path);
// Moves a file or folder to `to`, replacing an existing file there; false on failure
// with the host's error text in *why (when not null).
bool host_file_move(const char* from, const char* to, std::string* why = nullptr);
// The bytes free to this user on the drive of `path`: HOST_FREE_OK with *bytes,
// HOST_FREE_MISSING when the folder or file is not found, HOST_FREE_ERROR otherwise.
enum host_free_result { HOST_FREE_OK = 0, HOST_FREE_MISSING, HOST_FREE_ERROR };
host_free_result host_free_space(const char* path, std::uint64_t* bytes);
// Whole or partial reads of a host file (UTF-8 path), with 64-bit sizes and offsets on
// both hosts. host_file_size: the length of a file that opens for reading, -1 when it
// does not. host_file_read_at: a positioned read of up to `size` bytes at `offset`; the
// count read (short at the end of the file, 0 at or past it), -1 when the file does not
// open or a read fails.
std::int64_t host_file_size(const char* path);
std::int64_t host_file_read_at(const char* path, std::uint64_t offset, void* buf, std::size_t size);
// The full path of the running executable ("" when unknown).
std::string host_exe_path();

// ---- Dynamic libraries -----------------------------------------------------------------

struct host_lib;  // opaque
host_lib* host_lib_open(const char* name);  // null when missing
void* host_lib_symbol(host_lib* lib, const char* name);  // null when missing (or lib is null)
void host_lib_close(host_lib* lib);  // null is ignored

// ---- Random bytes ----------------------------------------------------------------------
// Fills [p, p + size) from the system's preferred cryptographic generator (Windows:
// BCryptGenRandom with the system-preferred generator; Linux: getrandom). False when
// the host refuses; the buffer may then be partly filled.
bool host_random_bytes(void* p, std::size_t size);

// ---- Sockets ---------------------------------------------------------------------------
// Starts the host's socket layer, once per process (Windows: WinSock 2.2 through
// host_once, kept until the process ends; Linux: nothing to start). True when sockets
// can be used; every call answers what the first one found.
bool host_net_start();
// The host's own name (UTF-8) into out, at most size - 1 bytes and a NUL. False when it
// cannot be read or does not fit.
bool host_net_host_name(char* out, std::size_t size);
// Looks `name` (UTF-8) up for IPv4 stream sockets (getaddrinfo with AF_INET and
// SOCK_STREAM): the first result's four address bytes, in network order. False when the
// socket layer cannot start, the lookup fails or it gives no IPv4 address.
bool host_net_lookup_ipv4(const char* name, unsigned char out[4]);
// The same lookup's IPv4 addresses in the order the resolver gave them, at most `max`:
// the number written to out (0 when the lookup fails or gives none).
int host_net_lookup_ipv4_list(const char* name, unsigned char (*out)[4], int max);

// IPv4 sockets. A host socket is a std::int64_t (HOST_SOCKET_NONE when there is none).
// Every call that can fail answers a negative BSD error number on failure (-35 for
// EAGAIN, -61 for ECONNREFUSED, ...: Windows WSAGetLastError() - 10000 when that is 0 to
// 99; POSIX one table from errno; anything else -22), so both builds report the same
// numbers. Addresses are four bytes in network order, ports in host order. A datagram
// socket never fails a receive over an ICMP error caused by an earlier send (Windows:
// SIO_UDP_CONNRESET off), and a send to a peer that has closed fails instead of
// raising a signal. Any thread; calls block as the host socket's mode says.
inline constexpr std::int64_t HOST_SOCKET_NONE = -1;
// Receive flags, mapped to the host's own values by name.
inline constexpr unsigned HOST_MSG_PEEK = 1;
inline constexpr unsigned HOST_MSG_WAITALL = 2;
// Poll events (requested and returned).
inline constexpr unsigned short HOST_POLL_IN = 1;    // readable (normal or priority band)
inline constexpr unsigned short HOST_POLL_OUT = 4;   // writable
inline constexpr unsigned short HOST_POLL_ERR = 8;
inline constexpr unsigned short HOST_POLL_HUP = 0x10;
inline constexpr unsigned short HOST_POLL_NVAL = 0x20;
struct host_poll_entry {
  std::int64_t socket;
  unsigned short events;   // HOST_POLL_IN | HOST_POLL_OUT
  unsigned short revents;  // written by host_socket_poll
};
// Options by name; values are plain integers (time-outs in milliseconds, 0 meaning
// none; linger through host_socket_set_linger).
enum host_sockopt {
  HOST_SO_REUSEADDR,
  HOST_SO_KEEPALIVE,
  HOST_SO_BROADCAST,
  HOST_SO_SNDBUF,
  HOST_SO_RCVBUF,
  HOST_SO_SNDTIMEO_MS,
  HOST_SO_RCVTIMEO_MS,
  HOST_TCP_NODELAY,
  HOST_SO_ERROR,  // read only: the pending error as a BSD number (0 for none)
  HOST_SO_TYPE,   // read only: 1 for a stream socket, 2 for a datagram socket
};
// A new blocking IPv4 socket (stream or datagram) with the given protocol, or -error.
std::int64_t host_socket_open(bool stream, int protocol);
void host_socket_close(std::int64_t s);
int host_socket_bind(std::int64_t s, const unsigned char ip[4], unsigned short port);
int host_socket_listen(std::int64_t s, int backlog);
// The connected socket (blocking or not as `nonblocking` says, whatever the host's
// inheritance rule) and the peer's address, or -error.
std::int64_t host_socket_accept(std::int64_t s, bool nonblocking, unsigned char ip[4], unsigned short* port);
int host_socket_connect(std::int64_t s, const unsigned char ip[4], unsigned short port);
// how: 0 receiving side, 1 sending side, 2 both.
int host_socket_shutdown(std::int64_t s, int how);
// Bytes sent or received, or -error. ip null: a plain send; out addresses may be null.
std::int64_t host_socket_send(std::int64_t s, const void* data, std::size_t size, const unsigned char* ip,
                              unsigned short port);
std::int64_t host_socket_recv(std::int64_t s, void* buf, std::size_t size, unsigned flags, unsigned char* ip,
                              unsigned short* port);
// Waits up to timeout_ms (negative: without end) for any entry's events; the number of
// entries with returned events, or -error.
int host_socket_poll(host_poll_entry* entries, std::size_t count, int timeout_ms);
int host_socket_set_option(std::int64_t s, host_sockopt option, int value);
int host_socket_set_linger(std::int64_t s, int on, int seconds);
int host_socket_get_option(std::int64_t s, host_sockopt option, int* value);
int host_socket_set_nonblocking(std::int64_t s, bool nonblocking);
// The socket's own (peer false) or its peer's address.
int host_socket_name(std::int64_t s, bool peer, unsigned char ip[4], unsigned short* port);

// A stream connection by name, of any address family (host_connect_*.cpp): looks
// `name` (UTF-8) and `port` up for TCP streams (getaddrinfo with any family, the port
// as its service), then tries each result in order until one connects, so a name whose
// first address is IPv6 still reaches a server that listens on IPv4 only. Every socket
// tried gets the send and receive time-outs (milliseconds, 0 none) before its connect.
// The connected blocking socket works with host_socket_send/recv/set_option/close.
enum host_connect_stage {
  HOST_CONNECT_OK,
  HOST_CONNECT_LOOKUP,   // the lookup failed: error is the lookup's own code
  HOST_CONNECT_SOCKET,   // no socket could be made for any result: error is the BSD number
  HOST_CONNECT_CONNECT,  // no result connected: error is the last BSD number
};
struct host_connect_result {
  std::int64_t socket;  // HOST_SOCKET_NONE unless the stage is HOST_CONNECT_OK
  host_connect_stage stage;
  int error;
};
host_connect_result host_socket_connect_name(const char* name, unsigned short port, int send_timeout_ms,
                                             int recv_timeout_ms);

// ---- Back-traces ---------------------------------------------------------------------------

// Captures up to `max` return addresses of the calling thread, innermost first,
// skipping `skip` frames above the caller. Returns how many were captured.
int host_backtrace(void** frames, int max, int skip);
// Base and size of the program's own executable image, so that frames can be printed
// as offsets and tested for belonging to the program.
std::uintptr_t host_module_base();
std::size_t host_module_size();
