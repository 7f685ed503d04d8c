// Logging against the real /dev/log and /dev/console of the test sandbox.
// The cases share process-wide state (handlers, the console switch,
// debug_level), so each one leaves that state as it found it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "yakv2/log.h"
#include "yakv2/yak/client.h"

using yakv2_test::read_file;
using yakv2_test::StderrCapture;
using yakv2_test::SyslogLine;
using yakv2_test::SyslogListener;

namespace
{

constexpr const char kConsole[] = "/dev/console";

// Each emitter returns the line of its log call, the line before its return.
int emit_error()
{
    log_error("Error: connect");
    return __LINE__ - 1;
}
int emit_syscall_error()
{
    errno = ENOENT;
    log_error("Error(%s): lseek", strerror(errno));
    return __LINE__ - 1;
}
int emit_warning()
{
    log_warning("Warning: no reply to opcode %d", 7);
    return __LINE__ - 1;
}
int emit_info()
{
    log_info("Info: %s %d", "emit_info", 42);
    return __LINE__ - 1;
}
int emit_crlf()
{
    log_info("Info: ends with crlf\r\n");
    return __LINE__ - 1;
}

class Log : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!yakv2_test::in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox/sandbox.sh";
        log_open("app", 0);
    }
    void TearDown() override { log_close(); }

    // The syslog lines logged by fn, fenced by a marker line so nothing late is missed.
    std::vector<SyslogLine> syslog_of(void (*fn)())
    {
        syslog_.clear();
        fn();
        syslog(LOG_INFO, "-- fence --");
        EXPECT_TRUE(syslog_.wait_for("-- fence --"));
        std::vector<SyslogLine> out = syslog_.lines();
        out.pop_back();
        return out;
    }

    SyslogListener syslog_;
};

struct sigaction current_action(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa;
}

void recreate_console()
{
    rmdir(kConsole);
    unlink(kConsole);
    FILE *f = fopen(kConsole, "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

} // namespace

TEST_F(Log, EachLevelWritesPlainSyslogAndDecoratedStderrByteForByte)
{
    struct Case {
        int (*emit)();
        const char *func;
        int severity;
        std::string colour;
        std::string text;
    };
    const Case cases[] = {
        {emit_error, "emit_error", LOG_ERR, "\033[1;31m", "Error: connect"},
        {emit_syscall_error, "emit_syscall_error", LOG_ERR, "\033[1;31m",
         "Error(No such file or directory): lseek"},
        {emit_warning, "emit_warning", LOG_WARNING, "\033[1;33m", "Warning: no reply to opcode 7"},
        {emit_info, "emit_info", LOG_INFO, "\033[36m", "Info: emit_info 42"},
        {emit_crlf, "emit_crlf", LOG_INFO, "\033[36m", "Info: ends with crlf\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        syslog_.clear();
        int line;
        std::string err;
        {
            StderrCapture capture;
            errno = EAGAIN;
            line = c.emit();
            if (c.emit != emit_syscall_error) {
                EXPECT_EQ(errno, EAGAIN) << "the macro must leave errno alone";
            }
            err = capture.text();
        }
        EXPECT_EQ(err, c.colour + "app(" + std::to_string(line) + ":" + c.func + "): " + c.text +
                           "\033[0m\n");
        ASSERT_TRUE(syslog_.wait_count(1));
        const SyslogLine got = syslog_.lines().at(0);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.severity(), c.severity);
    }
}

TEST_F(Log, OpenSetsIdentityPidAndFacility)
{
    static const char daemon_name[] = "appd";
    struct Case {
        const char *name;
        int daemon;
        int facility;
    };
    for (const Case &c : {Case{"app", 0, LOG_USER >> 3}, Case{daemon_name, 1, LOG_DAEMON >> 3}}) {
        SCOPED_TRACE(c.name);
        log_open(c.name, c.daemon);
        EXPECT_EQ(log_name, c.name) << "log_name keeps the caller's pointer";
        const auto lines = syslog_of([] {
            yakv2_test::QuietStderr quiet;
            log_warning("Warning: identity");
        });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].ident, c.name);
        EXPECT_EQ(lines[0].pid, getpid());
        EXPECT_EQ(lines[0].facility(), c.facility);
        EXPECT_EQ(lines[0].severity(), LOG_WARNING);
        log_close();
    }
    log_open("app", 0);
}

TEST_F(Log, Sigusr1TogglesDebugLevelFrom999)
{
    EXPECT_EQ(debug_level, 999);
    for (int want : {0, 1, 0}) {
        raise(SIGUSR1);
        EXPECT_EQ(debug_level, want);
    }
    debug_level = 999; // as found, for the cases after this one
}

TEST_F(Log, HandlersAreInstalledWithoutRestart)
{
    for (int sig : {SIGUSR1, SIGUSR2}) {
        const struct sigaction sa = current_action(sig);
        EXPECT_NE(sa.sa_handler, SIG_DFL);
        EXPECT_EQ(sa.sa_flags & SA_RESTART, 0) << "sig " << sig;
    }
}

TEST_F(Log, Sigusr2MovesDecoratedLinesToConsoleAndBack)
{
    recreate_console();
    struct Step {
        const char *text;
        bool toggle_first;
        bool on_console;
    };
    const Step steps[] = {{"Info: first on console", true, true},
                          {"Info: second on console", false, true},
                          {"Info: back on stderr", true, false}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.text);
        if (s.toggle_first)
            raise(SIGUSR2);
        std::string err;
        {
            StderrCapture capture;
            log_info("%s", s.text);
            err = capture.text();
        }
        const bool in_console = read_file(kConsole).find(s.text) != std::string::npos;
        EXPECT_EQ(in_console, s.on_console);
        EXPECT_EQ(err.find(s.text) != std::string::npos, !s.on_console);
        EXPECT_TRUE(syslog_.wait_for(s.text)) << "syslog gets every line";
    }
    // Lines accumulate: the console is never truncated by a later line.
    const std::string console = read_file(kConsole);
    EXPECT_NE(console.find("first on console"), std::string::npos);
    EXPECT_NE(console.find("\033[36mapp("), std::string::npos);
}

TEST_F(Log, UnopenableConsoleLosesDecoratedLinesButNotSyslog)
{
    struct Case {
        const char *name;
        void (*break_console)();
    };
    const Case cases[] = {
        {"missing", [] { unlink(kConsole); }},
        {"directory",
         [] {
             unlink(kConsole);
             mkdir(kConsole, 0755);
         }},
    };
    raise(SIGUSR2); // console on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recreate_console();
        c.break_console();
        struct stat before;
        const bool existed = stat(kConsole, &before) == 0;
        std::string err;
        {
            StderrCapture capture;
            log_error("Error: console is %s", c.name);
            err = capture.text();
        }
        EXPECT_EQ(err, "");
        EXPECT_TRUE(syslog_.wait_for(std::string("Error: console is ") + c.name));
        struct stat after;
        EXPECT_EQ(stat(kConsole, &after) == 0, existed) << "logging must not create the console";
        if (existed) {
            EXPECT_TRUE(S_ISDIR(after.st_mode));
        }
    }
    raise(SIGUSR2); // console off
    recreate_console();
}

TEST_F(Log, CloseRestoresTheEarlierHandlers)
{
    log_close();
    struct sigaction mine;
    memset(&mine, 0, sizeof(mine));
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART;
    mine.sa_handler = SIG_IGN;
    struct sigaction saved1, saved2;
    sigaction(SIGUSR1, &mine, &saved1);
    sigaction(SIGUSR2, &mine, &saved2);

    log_open("app", 0);
    EXPECT_NE(current_action(SIGUSR1).sa_handler, SIG_IGN);
    log_close();
    for (int sig : {SIGUSR1, SIGUSR2}) {
        const struct sigaction sa = current_action(sig);
        EXPECT_EQ(sa.sa_handler, SIG_IGN) << "sig " << sig;
        EXPECT_EQ(sa.sa_flags & SA_RESTART, SA_RESTART) << "sig " << sig;
    }
    sigaction(SIGUSR1, &saved1, nullptr);
    sigaction(SIGUSR2, &saved2, nullptr);
    log_open("app", 0);
}

TEST_F(Log, PrintBufferSpacing)
{
    static unsigned char bytes[256];
    for (int i = 0; i < 256; i++)
        bytes[i] = static_cast<unsigned char>(i);
    static const std::string row0 =
        "00  01  02  03  04  05  06  07  08  09  0a  0b  0c  0d  0e  0f";
    struct Case {
        const char *name;
        void (*dump)();
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"0 bytes", [] { print_buffer(bytes, 0); }, {}},
        {"negative count", [] { print_buffer(bytes, -1); }, {}},
        {"15 bytes",
         [] { print_buffer(bytes, 15); },
         {"00  01  02  03  04  05  06  07  08  09  0a  0b  0c  0d  0e "}},
        {"16 bytes", [] { print_buffer(bytes, 16); }, {row0}},
        {"17 bytes", [] { print_buffer(bytes, 17); }, {row0, "10 "}},
        {"0x80 to 0xff",
         [] { print_buffer(bytes + 0x80, 0x80); },
         {"80  81  82  83  84  85  86  87  88  89  8a  8b  8c  8d  8e  8f",
          "90  91  92  93  94  95  96  97  98  99  9a  9b  9c  9d  9e  9f",
          "a0  a1  a2  a3  a4  a5  a6  a7  a8  a9  aa  ab  ac  ad  ae  af",
          "b0  b1  b2  b3  b4  b5  b6  b7  b8  b9  ba  bb  bc  bd  be  bf",
          "c0  c1  c2  c3  c4  c5  c6  c7  c8  c9  ca  cb  cc  cd  ce  cf",
          "d0  d1  d2  d3  d4  d5  d6  d7  d8  d9  da  db  dc  dd  de  df",
          "e0  e1  e2  e3  e4  e5  e6  e7  e8  e9  ea  eb  ec  ed  ee  ef",
          "f0  f1  f2  f3  f4  f5  f6  f7  f8  f9  fa  fb  fc  fd  fe  ff"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        std::vector<SyslogLine> lines;
        {
            StderrCapture capture;
            lines = syslog_of(c.dump);
            err = capture.text();
        }
        std::vector<std::string> texts;
        for (const SyslogLine &l : lines) {
            EXPECT_EQ(l.severity(), LOG_INFO);
            texts.push_back(l.text);
        }
        std::vector<std::string> want;
        for (const std::string &l : c.lines)
            want.push_back("Info: " + l);
        EXPECT_EQ(texts, want);
        if (!c.lines.empty()) {
            EXPECT_NE(err.find("): " + want.back() + "\033[0m\n"), std::string::npos);
        }
    }
}

namespace
{

int sigpipes_seen = 0;
void count_sigpipe(int)
{
    sigpipes_seen++;
}

bool sigpipe_pending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

void block_sigpipe(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(how, &set, nullptr);
}

// How a child process ended.
std::string exit_of(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Runs `child` in a child process whose stderr is a pipe nobody reads; it
// returns its exit status, 0 when it saw what it expected.
std::string run_with_stderr_unread(int (*child)())
{
    const pid_t pid = fork();
    if (pid == 0) {
        int p[2];
        if (pipe(p) < 0 || close(p[0]) < 0 || dup2(p[1], 2) < 0)
            _exit(100);
        _exit(child());
    }
    return exit_of(pid);
}

} // namespace

// A reader gone from standard error (a restarted supervisor, a finished
// pipeline) loses the decorated line; the process lives, and the SIGPIPE
// of the process's own writes is neither lost nor made up.
TEST_F(Log, LineToAPipeWithoutReaderIsDroppedAndTheProcessLives)
{
    syslog_.stop(); // the children fork from a process with one thread
    struct Case {
        const char *name;
        int (*child)(); // 0 when the child saw what it should
    };
    const Case cases[] = {
        {"default action",
         [] {
             log_error("Error: first");
             log_error("Error: second");
             return 0;
         }},
        {"SIGPIPE blocked by the program: nothing left pending by the line",
         [] {
             block_sigpipe(SIG_BLOCK);
             log_error("Error: line");
             return sigpipe_pending() ? 1 : 0;
         }},
        {"the program's own pending SIGPIPE is kept",
         [] {
             signal(SIGPIPE, count_sigpipe);
             block_sigpipe(SIG_BLOCK);
             raise(SIGPIPE);
             log_error("Error: line");
             block_sigpipe(SIG_UNBLOCK);
             return sigpipes_seen == 1 ? 0 : 1;
         }},
        {"the program's own write still raises SIGPIPE",
         [] {
             signal(SIGPIPE, count_sigpipe);
             log_error("Error: line");
             if (sigpipes_seen != 0)
                 return 1;
             if (write(2, "x", 1) != -1 || errno != EPIPE)
                 return 2;
             return sigpipes_seen == 1 ? 0 : 3;
         }},
        {"the library's lines inside a YAK operation, which holds SIGPIPE once around them",
         [] {
             signal(SIGPIPE, count_sigpipe);
             YakClient *c = yak_client_new("127.0.0.1", "1", 0, 0, nullptr, nullptr);
             const int rc = c ? yak_client_connect(c) : 0; // refused: error lines
             yak_client_free(c);
             if (rc != -1 || sigpipes_seen != 0 || sigpipe_pending())
                 return 1;
             if (write(2, "x", 1) != -1 || errno != EPIPE)
                 return 2;
             return sigpipes_seen == 1 ? 0 : 3;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_with_stderr_unread(c.child), "exit 0");
    }
}

// The same for a console that is a pipe whose reader leaves in the middle
// of a line: the line fills the pipe, the reader reads a byte and goes.
TEST_F(Log, ConsoleLineToAPipeWhoseReaderLeftIsDropped)
{
    syslog_.stop(); // the child forks from a process with one thread
    unlink(kConsole);
    ASSERT_EQ(mkfifo(kConsole, 0600), 0);
    const int reader = open(kConsole, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(reader);
        raise(SIGUSR2); // console on, in the child only
        const std::string line(256 * 1024, 'c');
        log_info("Info: %s", line.c_str());
        _exit(0);
    }
    struct pollfd p = {reader, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 1);
    close(reader);
    EXPECT_EQ(exit_of(pid), "exit 0");
    recreate_console();
}
