// The terminal side of the POSIX backend. Keys come from /dev/tty, the counterpart of the console
// device, so redirecting stdin neither supplies nor stops them. While the program runs, the
// terminal is non-canonical and without echo; ISIG stays on, so Ctrl+C, Ctrl+\ and Ctrl+Z keep
// their usual meaning. The settings found at start are put back on every way out, including
// death by signal (a crash too), and for the length of a stop. While picking, spaces that the X
// server delivers join the terminal's bytes in one queue (see desktop.cpp). Sleep lives here too.
//
// A stop (Ctrl+Z, or the terminal refusing a background job) must give the space bar back to
// the X server first, and Xlib is no place for a signal handler: the handler only notes the stop,
// and the next pass gives the key and the terminal back and then stops, as vim does.
#include "platform/x11/console.h"

#include "platform/platform.h"
#include "platform/x11/x11.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace peephole {

namespace {

// Shared with the signal handlers, which make async-signal-safe calls only. Changed with the
// handled signals blocked, so a handler never sees them half done.
int tty = -1;
termios original;                  // as the terminal was found, and as it is put back
termios keys;                      // our settings while running
volatile sig_atomic_t keysSet = 0; // keys are on the terminal
volatile sig_atomic_t closed = 0;  // put back for good: never take the terminal again

// Noted by the handlers, served by the next pass.
volatile sig_atomic_t stopAsked = 0; // the stop signal that came
volatile sig_atomic_t continued = 0; // SIGCONT came: take the terminal and the key again

bool hungUp = false;
bool outputOnTerminal = false;
pid_t ownGroup = 0;

// Keys taken but not yet handed out, oldest first: terminal bytes and spaces from the X server.
constexpr unsigned int KEY_QUEUE = 256;
unsigned char queued[KEY_QUEUE];
unsigned int queueHead = 0;
unsigned int queueCount = 0;

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// SIGTTIN and SIGTTOU come when a background job reads the terminal or sets it (or writes to it
// under stty tostop).
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};
// A fault of the program's own, or abort(): the terminal is put back before the signal does what
// it did before (a sanitizer's report, a core dump).
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction fatalBefore[std::size(FATAL_SIGNALS)];

sigset_t HandledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING_SIGNALS) {
        sigaddset(&set, sig);
    }
    // Not SIGTTOU: blocked, it would let a background job set the terminal.
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

void PutBack()
{
    // A background process that sets the terminal is stopped by SIGTTOU unless it blocks it;
    // putting the terminal back must never stop the program on its way out.
    sigset_t block = HandledSignals();
    sigaddset(&block, SIGTTOU);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &block, &old);
    if (keysSet) {
        tcsetattr(tty, TCSANOW, &original);
        keysSet = 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void TakeTerminal()
{
    sigset_t block = HandledSignals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &block, &old);
    // From a background job this raises SIGTTOU and gives up; ServeStops then stops the
    // program until fg, as terminal programs do: fg sends no SIGCONT to a job that is still
    // running. Read afresh after a stop: the settings may have been changed meanwhile.
    if (!closed && (keysSet || tcgetattr(tty, &original) == 0)) {
        keys = original;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_lflag |= ISIG;
        // Ctrl+S would stop the output, and the readout's write would then hold the loop (and
        // the space bar's grab) until Ctrl+Q: here it is a key like any other.
        keys.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        // Reads never wait all the same: the descriptor is non-blocking and polled first. Left
        // behind by a SIGKILL or a SIGSTOP, these are what the next reader of the terminal
        // expects; VMIN 0 would give it end-of-file at once (a shell would exit).
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        if (tcsetattr(tty, TCSANOW, &keys) == 0) {
            keysSet = 1;
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// A readout ends in a carriage return: what the shell prints next would cover it.
void EndReadoutLine()
{
    if (outputOnTerminal && ReadoutOnLine()) {
        ssize_t written = write(STDOUT_FILENO, "\n", 1);
        static_cast<void>(written);
    }
}

void OnEndingSignal(int sig)
{
    EndReadoutLine();
    RestoreConsole();
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigaction(sig, &deflt, nullptr);
    // Pending until the handler returns, then the default action ends the process as the shell
    // expects from this signal.
    raise(sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context)
{
    EndReadoutLine();
    RestoreConsole();
    for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); i++) {
        if (FATAL_SIGNALS[i] != sig) {
            continue;
        }
        const struct sigaction& before = fatalBefore[i];
        sigaction(sig, &before, nullptr);
        if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
            before.sa_sigaction(sig, info, context);
        } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(sig);
        } else if (info->si_code <= 0) {
            // Sent, not a fault: pending until this returns, then it acts as it would have.
            raise(sig);
        }
        // A fault returns to the instruction that caused it, which faults again, now as before.
        return;
    }
}

void CatchFatal()
{
    struct sigaction act = {};
    act.sa_sigaction = OnFatalSignal;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); i++) {
        sigaction(FATAL_SIGNALS[i], &act, &fatalBefore[i]);
    }
}

// flags: SA_RESTART, or 0 where a call that the signal interrupts must give up.
void Catch(int sig, void (*handler)(int), int flags)
{
    struct sigaction old = {};
    sigaction(sig, nullptr, &old);
    // Ignored from the start (nohup, a background job of a non-interactive shell): keep it so.
    if (old.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction act = {};
    act.sa_handler = handler;
    act.sa_mask = HandledSignals();
    act.sa_flags = flags;
    sigaction(sig, &act, nullptr);
}

void OnStop(int sig)
{
    stopAsked = sig;
}

void OnContinue(int)
{
    // Also after SIGSTOP, which no handler sees: the shell may have set its own modes meanwhile.
    continued = 1;
}

// Without SA_RESTART: a terminal call that raised the signal (a background job's read, or its
// setting of the terminal) would otherwise be made again at once, raise it again, and never let
// the pass come that stops. A write held up by a terminal that does not read gives up too.
void CatchStop(int sig)
{
    Catch(sig, OnStop, 0);
}

// The stop itself, by the signal's default action. In an orphaned process group the kernel drops
// it instead, and the program simply goes on.
void StopBy(int sig)
{
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigaction(sig, &deflt, nullptr);
    raise(sig);
    CatchStop(sig);
}

// A stop noted by the handler, done now, and the terminal taken again after it (or after a
// SIGSTOP from outside). Taking it from the background stops the program again, until fg.
void ServeStops()
{
    while (stopAsked || continued) {
        int sig = stopAsked;
        stopAsked = 0;
        if (sig) {
            ReleasePickKey();
            PutBack();
            StopBy(sig);
        }
        // The SIGCONT that ended this stop, or one after a SIGSTOP: served by what follows.
        continued = 0;
        TakeTerminal();
        if (!stopAsked) {
            ResumePickKey();
        }
    }
}

void RestoreAtExit()
{
    RestoreConsole();
}

} // namespace

void OpenConsole()
{
    static bool opened = false;
    if (opened) {
        return;
    }
    opened = true;

    // Output errors are ignored: a closed pipe must not end the program.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // glibc line-buffers a terminal, which would hold back the readout: it has no line feed.
    outputOnTerminal = isatty(STDOUT_FILENO) != 0;
    if (outputOnTerminal) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }

    // No controlling terminal (setsid, a service): no key ever, and the signals keep their
    // default actions. O_NONBLOCK keeps a read from waiting even if another program on the same
    // terminal changes its modes.
    tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (tty >= 0 && tcgetattr(tty, &original) != 0) {
        close(tty);
        tty = -1;
    }
    if (tty < 0) {
        // Otherwise it would run without a word for ever: no q can ever reach it.
        char text[128];
        std::snprintf(text, sizeof text,
                      "no terminal, so no key can be read from it; a signal ends the program "
                      "(kill %d)",
                      static_cast<int>(getpid()));
        DesktopNotice(text);
        return;
    }
    std::atexit(RestoreAtExit);
    for (int sig : ENDING_SIGNALS) {
        Catch(sig, OnEndingSignal, SA_RESTART);
    }
    for (int sig : STOP_SIGNALS) {
        CatchStop(sig);
    }
    Catch(SIGCONT, OnContinue, SA_RESTART);
    CatchFatal();
    ownGroup = getpgrp();
    TakeTerminal();
    // Started in the background: stopped here until fg, before any output.
    ServeStops();
}

bool InForeground()
{
    // Without a terminal, or with one hung up, there is no job control to follow.
    if (tty < 0 || hungUp) {
        return true;
    }
    pid_t group = tcgetpgrp(tty);
    if (group < 0) {
        return errno == EIO;
    }
    return group == ownGroup;
}

void RestoreConsole()
{
    closed = 1;
    if (tty >= 0) {
        PutBack();
    }
}

namespace {

bool TerminalWaiting()
{
    if (!keysSet || hungUp) {
        return false;
    }
    pollfd waiting = {tty, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0) {
        return false;
    }
    // A hung-up terminal reports readable for ever and reads nothing: stop asking it.
    if (waiting.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        hungUp = true;
        return false;
    }
    return (waiting.revents & POLLIN) != 0;
}

// Reads up to size bytes that are waiting on the terminal; never waits (the descriptor is
// non-blocking).
ssize_t ReadTerminal(unsigned char* into, std::size_t size)
{
    if (tty < 0) {
        return -1;
    }
    ssize_t got = 0;
    do {
        got = read(tty, into, size);
    } while (got < 0 && errno == EINTR && !stopAsked);
    return got;
}

// While the X server also delivers keys (the pick phase), the terminal's bytes are taken as they
// come, so that both kinds are served in the order they arrived.
void DrainTerminal()
{
    if (queueCount == KEY_QUEUE || !TerminalWaiting()) {
        return;
    }
    unsigned char bytes[KEY_QUEUE];
    ssize_t got = ReadTerminal(bytes, KEY_QUEUE - queueCount);
    for (ssize_t i = 0; i < got; i++) {
        QueueKey(bytes[i]);
    }
}

} // namespace

void QueueKey(int code)
{
    // Full only under a flood no one could type; the key is dropped rather than anything grown.
    if (queueCount < KEY_QUEUE) {
        queued[(queueHead + queueCount) % KEY_QUEUE] = static_cast<unsigned char>(code);
        queueCount++;
    }
}

int _kbhit()
{
    // Every pass of either loop begins here.
    ServeStops();
    if (TakingKeys()) {
        // The key is held only while this program runs in the foreground of its terminal.
        FollowForeground();
        // The terminal has just been asked; what it had waiting is in the queue now.
        DrainTerminal();
        return queueCount > 0 ? 1 : 0;
    }
    return queueCount > 0 || TerminalWaiting() ? 1 : 0;
}

int _getch()
{
    int code = -1;
    if (queueCount > 0) {
        code = queued[queueHead];
        queueHead = (queueHead + 1) % KEY_QUEUE;
        queueCount--;
    } else {
        unsigned char byte = 0;
        if (ReadTerminal(&byte, 1) == 1) {
            code = byte;
        }
    }
    return code != ' ' || AcceptPickKey() ? code : -1;
}

void Sleep(DWORD dwMilliseconds)
{
    static bool slackSet = false;
    if (!slackSet) {
        // Timer slack is inherited: a parent's or a service manager's larger one would stretch
        // every 3 ms pause by that much.
        prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL);
        slackSet = true;
    }
    timespec left = {static_cast<time_t>(dwMilliseconds / 1000),
                     static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace peephole
