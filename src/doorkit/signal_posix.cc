#include "doorkit/signal_posix.h"

#include <signal.h>

#include <initializer_list>

#include "doorkit/tty_posix.h"

namespace doorkit {
namespace {

volatile sig_atomic_t g_hangup = 0;  // the first ending signal's number
volatile sig_atomic_t g_window_changes = 0;

// Signals that end the run as a hang-up does.
constexpr int kEnding[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
// Signals that end the process: the crash signals (a fault re-faults when
// the handler returns; abort() raises again).
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxSignal = 65;
struct sigaction g_previous[kMaxSignal];

void on_hangup(int sig) {
  if (g_hangup == 0) g_hangup = sig;
}
void on_window_change(int) { g_window_changes = g_window_changes + 1; }

void on_fatal(int sig, siginfo_t* info, void*) {
  restore_registered_ttys();
  // Hand the signal to whoever had it before (usually the default action:
  // terminate, maybe with a core; a sanitizer's reporter under test builds).
  sigaction(sig, &g_previous[sig], nullptr);
  // A real fault happens again when the handler returns; anything sent by
  // kill() or raise() (si_code <= 0) is sent once more.
  bool refaults = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
  if (!refaults || !info || info->si_code <= 0) raise(sig);  // delivered on return
}

bool is_default(int sig, struct sigaction& old) {
  return sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
         old.sa_handler == SIG_DFL;
}

// No SA_RESTART: a blocked read, write or wait must return with EINTR so the
// flag is seen at once.
void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void install(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_signal_handlers() {
  // A write to a line the caller dropped must fail, never kill. Set on every
  // call: whatever ran since the first may have put the default back.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);

  static bool done = false;
  if (done) return;
  done = true;

  struct sigaction old {};
  for (int sig : kEnding)
    if (is_default(sig, old)) install(sig, on_hangup);
  if (is_default(SIGWINCH, old)) {
    // Restarted calls: a terminal being dragged to a new size sends many,
    // and nothing needs to be woken for them.
    struct sigaction sa {};
    sa.sa_handler = on_window_change;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
  }
  for (int sig : kFaults) {
    if (sigaction(sig, nullptr, &g_previous[sig]) != 0) continue;
    if (g_previous[sig].sa_handler == SIG_IGN && !(g_previous[sig].sa_flags & SA_SIGINFO)) continue;
    install(sig, on_fatal);
  }
}

bool hangup_signalled() { return g_hangup != 0; }

const char* ending_signal_name() {
  switch (g_hangup) {
    case SIGHUP:
      return "SIGHUP";
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
  }
  return "";
}

unsigned window_changes() { return static_cast<unsigned>(g_window_changes); }

}  // namespace doorkit
