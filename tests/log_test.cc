// SPDX-License-Identifier: MIT
// Logging against the real /dev/log and /dev/console of the test sandbox.
// The cases share process-wide state (handlers, the console switch,
// debug_level), so each one leaves that state as it found it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "yak_peer.h"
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

// From 999 as specified; from any level an application may have set, the
// remainder takes the sign of the dividend, and the largest level does
// not overflow on its way to 0.
TEST_F(Log, Sigusr1TogglesDebugLevel)
{
    EXPECT_EQ(debug_level, 999);
    struct Case {
        sig_atomic_t from;
        std::vector<sig_atomic_t> then;
    };
    const Case cases[] = {
        {999, {0, 1, 0}}, {INT_MAX, {0, 1}},  {INT_MAX - 1, {1, 0}},
        {-2, {-1, 0}},    {INT_MIN, {-1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        debug_level = c.from;
        for (sig_atomic_t want : c.then) {
            raise(SIGUSR1);
            EXPECT_EQ(debug_level, want);
        }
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

namespace
{

// A message as the handler saw it, or as a decorated line shows it.
struct Seen {
    int level;
    std::string function;
    int line;
    std::string text;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << s.level << " " << s.function << ":" << s.line << " \"" << s.text << "\"";
}

// What a handler was called with, and what it returns (its return depends
// on the level, so one handler can take errors and leave the rest).
struct Recorder {
    std::vector<Seen> seen;
    int (*decide)(int level) = [](int) { return 0; };
    static int handler(void *context, int level, const char *function, int line, const char *text)
    {
        auto *self = static_cast<Recorder *>(context);
        self->seen.push_back({level, function, line, text});
        return self->decide(level);
    }
};

// The decorated lines on stderr, taken apart: colour, "app(LINE:FUNCTION): ",
// the text, the reset and a line feed.
std::vector<Seen> decorated(const std::string &err)
{
    static const std::string kEnd = "\033[0m\n";
    const struct {
        const char *colour;
        int level;
    } colours[] = {{"\033[1;31m", LOG_ERR}, {"\033[1;33m", LOG_WARNING}, {"\033[36m", LOG_INFO}};
    std::vector<Seen> out;
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = err.find(kEnd, at);
        const std::string line = err.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? err.size() : end + kEnd.size();
        Seen s{-1, "", -1, line};
        for (const auto &c : colours) {
            const std::string head = std::string(c.colour) + log_name + "(";
            if (line.rfind(head, 0) != 0)
                continue;
            const size_t colon = line.find(':', head.size());
            const size_t close = line.find("): ", colon);
            if (colon == std::string::npos || close == std::string::npos)
                break;
            s = {c.level, line.substr(colon + 1, close - colon - 1),
                 atoi(line.substr(head.size(), colon - head.size()).c_str()),
                 line.substr(close + 3)};
        }
        out.push_back(s);
    }
    return out;
}

// Everything the library wrote while `fn` ran: syslog (fenced), stderr and
// the console.
struct Outputs {
    std::vector<SyslogLine> syslog;
    std::vector<Seen> stderr_lines;
    std::string console;
};

// A short conversation with the reference peer (association, token, a
// request whose reply does not fit: info lines, hex dumps, console lines
// and errors), then a dump the application asks for itself.
const unsigned char kOwnDump[] = {0xfe, 0xed};
void converse()
{
    yak_peer::Peer peer;
    ASSERT_TRUE(peer.start());
    YakClient *c = yak_client_new(nullptr, nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    c->version = YAK_VERSION_1_1;
    EXPECT_EQ(yak_client_connect(c), 0);
    unsigned char request[20] = {}, reply[10];
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    client_source_buffer_init(&src, request, sizeof(request));
    client_sink_buffer_init(&snk, reply, sizeof(reply));
    EXPECT_EQ(yak_client_request(c, 3, &src.base, &snk.base), -1); // the echo does not fit
    yak_client_disconnect(c);
    yak_client_free(c);
    print_buffer(kOwnDump, sizeof(kOwnDump));
}

// A refused connection (errors only) and the application's dump (info).
void refused()
{
    YakClient *c = yak_client_new("127.0.0.1", "1", 0, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(yak_client_connect(c), -1);
    yak_client_free(c);
    print_buffer(kOwnDump, sizeof(kOwnDump));
}

class LogOutputs : public Log
{
  protected:
    Outputs outputs_of(void (*fn)())
    {
        Outputs out;
        EXPECT_EQ(truncate(kConsole, 0), 0);
        std::string err;
        {
            StderrCapture capture;
            out.syslog = syslog_of(fn);
            err = capture.text();
        }
        out.stderr_lines = decorated(err);
        out.console = read_file(kConsole);
        return out;
    }
    void SetUp() override
    {
        Log::SetUp();
        if (!IsSkipped())
            recreate_console();
    }
    void TearDown() override
    {
        yakv2_set_log_handler(nullptr, nullptr);
        yakv2_set_trace(1);
        Log::TearDown();
    }
};

std::vector<std::string> texts_at(const std::vector<SyslogLine> &lines, bool info)
{
    std::vector<std::string> out;
    for (const SyslogLine &l : lines)
        if ((l.severity() == LOG_INFO) == info)
            out.push_back(l.text);
    return out;
}

} // namespace

// Off, the trace leaves out the library's info lines, its packet dumps and
// its console lines and nothing else: the errors are the same, and the
// application's own print_buffer still writes. A build without trace is
// off whatever the switch says. The handler sees exactly what syslog and
// stderr get, once each, with the level, function and line of the
// decorated line.
TEST_F(LogOutputs, TraceSwitchLeavesOutTheTraceAndNothingElse)
{
    struct Case {
        int on;
        bool traced; // what the run must show
    };
    const Case cases[] = {{1, YAKV2_TRACE}, {0, false}, {1, YAKV2_TRACE}};
    std::vector<std::string> errors;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on);
        yakv2_set_trace(c.on);
        EXPECT_EQ(yakv2_trace(), c.traced ? 1 : 0);
        Recorder seen;
        ASSERT_EQ(yakv2_set_log_handler(Recorder::handler, &seen), 0);
        const Outputs out = outputs_of(converse);
        ASSERT_EQ(yakv2_set_log_handler(nullptr, nullptr), 0);

        const std::vector<std::string> problems = texts_at(out.syslog, false);
        EXPECT_NE(std::find(problems.begin(), problems.end(), "Error: client_sink_write"),
                  problems.end());
        if (errors.empty())
            errors = problems;
        EXPECT_EQ(problems, errors) << "errors and warnings do not depend on the switch";
        const std::vector<std::string> info = texts_at(out.syslog, true);
        const bool association_dumped =
            std::find(info.begin(), info.end(), "Info: 01  01  01  00 ") != info.end();
        EXPECT_EQ(association_dumped, c.traced);
        EXPECT_EQ(info.back(), "Info: fe  ed ") << "the application's own dump is written";
        if (c.traced) {
            EXPECT_GT(info.size(), 20u);
            EXPECT_EQ(out.console, "[OXBOW Console] 1 0\n[OXBOW Console] 1 0\n");
        } else {
            EXPECT_EQ(info, std::vector<std::string>{"Info: fe  ed "});
            EXPECT_EQ(out.console, "");
        }

        // The handler, syslog and stderr saw the same messages, and the
        // handler the console's lines besides.
        std::vector<Seen> messages, console;
        for (const Seen &s : seen.seen)
            (s.level == YAKV2_LOG_CONSOLE ? console : messages).push_back(s);
        EXPECT_EQ(console.size(), c.traced ? 2u : 0u);
        for (const Seen &s : console) {
            EXPECT_EQ(s.text, "[OXBOW Console] 1 0\n");
            EXPECT_EQ(s.function, "console_trace");
            EXPECT_GT(s.line, 0);
        }
        EXPECT_EQ(messages, out.stderr_lines);
        ASSERT_EQ(messages.size(), out.syslog.size());
        for (size_t i = 0; i < messages.size(); i++) {
            EXPECT_EQ(messages[i].text, out.syslog[i].text) << i;
            EXPECT_EQ(messages[i].level, out.syslog[i].severity()) << i;
            EXPECT_GT(messages[i].line, 0) << i;
        }
        const Seen &last = messages.back();
        EXPECT_EQ(last.function, "print_buffer");
        EXPECT_EQ(last.level, LOG_INFO);
        const auto sink_error = std::find_if(messages.begin(), messages.end(), [](const Seen &s) {
            return s.text == "Error: client_sink_write";
        });
        ASSERT_NE(sink_error, messages.end());
        EXPECT_EQ(sink_error->function, "pull_reply");
        EXPECT_EQ(sink_error->level, LOG_ERR);
    }
}

// What the handler returns decides, message by message, whether syslog and
// stderr get it, and for the trace's console line whether the console does
// (it never goes to syslog or stderr).
TEST_F(LogOutputs, HandlerReturnDecidesWhatEachOutputGets)
{
    // Without a handler: what every row's handler must be called with.
    const Outputs all = outputs_of(converse);
    ASSERT_GE(all.stderr_lines.size(), 2u);
    ASSERT_EQ(all.stderr_lines.back().level, LOG_INFO);
    ASSERT_NE(std::find_if(all.stderr_lines.begin(), all.stderr_lines.end(),
                           [](const Seen &s) { return s.level == LOG_ERR; }),
              all.stderr_lines.end());
    const std::string console = YAKV2_TRACE ? "[OXBOW Console] 1 0\n[OXBOW Console] 1 0\n" : "";
    ASSERT_EQ(all.console, console);

    struct Case {
        const char *name;
        int (*decide)(int level);
        bool keeps_errors;
        bool keeps_info;
        bool keeps_console;
    };
    const Case cases[] = {
        {"zero: every output", [](int) { return 0; }, true, true, true},
        {"non-zero: none", [](int) { return 1; }, false, false, false},
        {"non-zero for errors only", [](int level) { return level == LOG_ERR ? -1 : 0; }, false,
         true, true},
        {"non-zero for the console line only",
         [](int level) { return level == YAKV2_LOG_CONSOLE ? 1 : 0; }, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder seen;
        seen.decide = c.decide;
        ASSERT_EQ(yakv2_set_log_handler(Recorder::handler, &seen), 0);
        const Outputs out = outputs_of(converse);
        ASSERT_EQ(yakv2_set_log_handler(nullptr, nullptr), 0);
        std::vector<Seen> messages;
        for (const Seen &s : seen.seen)
            if (s.level != YAKV2_LOG_CONSOLE)
                messages.push_back(s);
        EXPECT_EQ(messages, all.stderr_lines);
        EXPECT_EQ(seen.seen.size() - messages.size(), YAKV2_TRACE ? 2u : 0u);
        std::vector<Seen> kept;
        for (const Seen &s : all.stderr_lines)
            if (s.level == LOG_INFO ? c.keeps_info : c.keeps_errors)
                kept.push_back(s);
        EXPECT_EQ(out.stderr_lines, kept);
        ASSERT_EQ(out.syslog.size(), kept.size());
        for (size_t i = 0; i < kept.size(); i++)
            EXPECT_EQ(out.syslog[i].text, kept[i].text);
        EXPECT_EQ(out.console, c.keeps_console ? console : "");
    }
    // Removed, the handler sees nothing more.
    Recorder seen;
    ASSERT_EQ(yakv2_set_log_handler(Recorder::handler, &seen), 0);
    ASSERT_EQ(yakv2_set_log_handler(nullptr, nullptr), 0);
    EXPECT_EQ(outputs_of(converse).stderr_lines, all.stderr_lines);
    EXPECT_TRUE(seen.seen.empty());
}

namespace
{

// Runs a traced conversation in a child whose decorated lines go to
// /dev/null; "exit 0" when it came to its end. A write to the console that
// waited for a reader would hold the child for ever: the alarm turns that
// into a failure instead of a hung test.
std::string converse_in_child()
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 2) < 0)
            _exit(100);
        alarm(30);
        yakv2_set_trace(1);
        converse();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return exit_of(pid);
}

} // namespace

// A console nobody reads costs the console line, never the caller's time:
// the line is dropped where the console would make it wait.
TEST_F(Log, ConsoleLineThatWouldWaitIsDropped)
{
    if (!YAKV2_TRACE)
        GTEST_SKIP() << "a build without trace writes no console line";
    syslog_.stop(); // the children fork from a process with one thread
    struct Case {
        const char *name;
        bool reader; // a reader holds the pipe open and reads nothing
    };
    const Case cases[] = {{"a pipe without a reader", false}, {"a full pipe", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kConsole);
        ASSERT_EQ(mkfifo(kConsole, 0600), 0);
        int reader = -1, filler = -1;
        if (c.reader) {
            reader = open(kConsole, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            filler = open(kConsole, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(filler, 0);
            const std::string block(4096, 'f');
            while (write(filler, block.data(), block.size()) > 0) {
            }
            ASSERT_EQ(errno, EAGAIN);
            // One byte must fit no more either.
            while (write(filler, "f", 1) > 0) {
            }
        }
        EXPECT_EQ(converse_in_child(), "exit 0");
        if (c.reader) {
            // Nothing but the filling came through.
            char buf[4096];
            ssize_t n;
            size_t other = 0;
            while ((n = read(reader, buf, sizeof(buf))) > 0)
                other += static_cast<size_t>(
                    std::count_if(buf, buf + n, [](char b) { return b != 'f'; }));
            EXPECT_EQ(other, 0u);
            close(filler);
            close(reader);
        }
    }
    recreate_console();
}

// NO_COLOR, set and not empty, leaves the colour out of the library's
// decorated lines, the short way and the long one; the application's own
// lines keep theirs.
TEST_F(Log, NoColorLeavesTheColourOutOfTheLibrarysLines)
{
    static const std::string long_name(2000, 'n');
    struct Case {
        const char *no_color; // or unset
        const char *name;
        bool coloured;
    };
    const Case cases[] = {
        {nullptr, "app", true},
        {"1", "app", false},
        {"", "app", true},
        {"0", "app", false},
        {"1", long_name.c_str(), false},
        {nullptr, long_name.c_str(), true},
    };
    const char *const was = getenv("NO_COLOR");
    const std::string kept = was != nullptr ? was : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.no_color != nullptr ? c.no_color : "unset") + ", name of " +
                     std::to_string(strlen(c.name)));
        if (c.no_color != nullptr)
            setenv("NO_COLOR", c.no_color, 1);
        else
            unsetenv("NO_COLOR");
        log_open(c.name, 0);
        std::string err;
        int line;
        {
            StderrCapture capture;
            print_buffer(kOwnDump, sizeof(kOwnDump));
            line = emit_warning();
            err = capture.text();
        }
        // The dump's line is the library's: only its number is left open.
        const size_t end = err.find('\n');
        ASSERT_NE(end, std::string::npos) << err;
        const std::string dump = err.substr(0, end + 1);
        const std::string head = (c.coloured ? "\033[36m" : "") + std::string(c.name) + "(";
        const std::string tail =
            ":print_buffer): Info: fe  ed " + std::string(c.coloured ? "\033[0m" : "") + "\n";
        ASSERT_GT(dump.size(), head.size() + tail.size()) << dump;
        EXPECT_EQ(dump.substr(0, head.size()), head);
        EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
        const std::string number =
            dump.substr(head.size(), dump.size() - head.size() - tail.size());
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << dump;
        const std::string own = "\033[1;33m" + std::string(c.name) + "(" + std::to_string(line) +
                                ":emit_warning): Warning: no reply to opcode 7\033[0m\n";
        EXPECT_EQ(err.substr(end + 1), own);
    }
    if (was != nullptr)
        setenv("NO_COLOR", kept.c_str(), 1);
    else
        unsetenv("NO_COLOR");
    log_open("app", 0);
}

namespace
{

int inner_calls = 0;
// Calls into the library for every message it sees, and takes it.
int logs_itself(void *, int, const char *, int, const char *)
{
    inner_calls++;
    const unsigned char byte = 0xab;
    print_buffer(&byte, 1);
    return 1;
}

} // namespace

// A handler that logs through the library is not called again for its own
// lines: they go to syslog and stderr, and nothing recurses.
TEST_F(LogOutputs, MessagesOfTheHandlerItselfGoPastIt)
{
    const size_t messages = outputs_of(refused).stderr_lines.size();
    inner_calls = 0;
    ASSERT_EQ(yakv2_set_log_handler(logs_itself, nullptr), 0);
    const Outputs out = outputs_of(refused);
    EXPECT_EQ(inner_calls, static_cast<int>(messages));
    EXPECT_EQ(texts_at(out.syslog, true), std::vector<std::string>(messages, "Info: ab "));
    EXPECT_TRUE(texts_at(out.syslog, false).empty());
}

// An identity too long for the line buffer takes the library's longer way
// to the outputs: the handler still gets every message first, whole.
TEST_F(LogOutputs, HandlerSeesMessagesOfTheLongWayToo)
{
    static const std::string name(2000, 'n');
    log_open(name.c_str(), 0);
    const Outputs all = outputs_of(refused);
    ASSERT_GE(all.stderr_lines.size(), 2u);
    Recorder seen;
    seen.decide = [](int) { return 1; };
    ASSERT_EQ(yakv2_set_log_handler(Recorder::handler, &seen), 0);
    const Outputs out = outputs_of(refused);
    log_open("app", 0);
    EXPECT_EQ(seen.seen, all.stderr_lines);
    EXPECT_TRUE(out.syslog.empty());
    EXPECT_TRUE(out.stderr_lines.empty());
}
