// SPDX-License-Identifier: MIT
// Bounded, escaped rendering of payload bytes.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "text.h"

using yakv2::render_text;
using yakv2::Text;

namespace
{

// The bound is passed apart from the string's size, so a case can stop short of its bytes. The
// result is copied into a std::string before `t` goes away.
std::string render(const std::string &bytes, size_t bound)
{
    Text t;
    return render_text(t, bytes.data(), bound);
}

} // namespace

TEST(Text, RendersEscapesAndStops)
{
    struct Case {
        const char *name;
        std::string bytes;
        size_t bound;
        std::string want;
    };
    // The NUL case gives its length explicitly, since a plain literal would end at the NUL and
    // never test it. A backslash is doubled so that payload text reading \x41 cannot be mistaken
    // for an escaped byte.
    const Case cases[] = {
        {"plain", "hello", 5, "hello"},
        {"stops at NUL", std::string("ab\0cd", 5), 5, "ab"},
        {"stops at the bound", "abcdef", 3, "abc"},
        {"bound 0", "abc", 0, ""},
        {"escape sequence", "\x1b[31mred", 8, "\\x1b[31mred"},
        {"line ends", "a\r\nb", 4, "a\\x0d\\x0ab"},
        {"backslash", "a\\x41", 5, "a\\\\x41"},
        {"DEL and high bytes", "\x7f\x80\xff", 3, "\\x7f\\x80\\xff"},
        {"tab", "\t", 1, "\\x09"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.bytes, c.bound), c.want);
    }
}

TEST(Text, NeverReadsPastTheBound)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *base = static_cast<char *>(map);
    // Any access to the second page now faults, so reading even one byte too many kills the test
    // instead of passing unnoticed.
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    // The last bytes before an unreadable page, with no NUL to stop at:
    // printable, and escaped (each byte widens into four characters).
    char *tail = base + page - 16;
    Text t;
    memcpy(tail, "no NUL up to the", 16);
    EXPECT_STREQ(render_text(t, tail, 16), "no NUL up to the");
    // All 16 bytes need escaping and give 64 characters, so the bound must count input bytes and
    // not output.
    memcpy(tail, "\x1b\x01\x7f\xff\x1b\x01\x7f\xff\x1b\x01\x7f\xff\x1b\x01\x7f\xff", 16);
    EXPECT_STREQ(render_text(t, tail, 16), "\\x1b\\x01\\x7f\\xff\\x1b\\x01\\x7f\\xff"
                                           "\\x1b\\x01\\x7f\\xff\\x1b\\x01\\x7f\\xff");
    munmap(map, 2 * page);
}

TEST(Text, LongInputIsCutWithAnEllipsis)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::string unit; // what one input byte renders as
    };
    const Case cases[] = {
        {"printable", std::string(10000, 'A'), "A"},
        {"escaped", std::string(10000, '\x01'), "\\x01"},
        {"mixed widths", std::string(10000, '\\'), "\\\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = render(c.bytes, c.bytes.size());
        ASSERT_LT(out.size(), yakv2::kTextMax);
        // The lower limit catches a cut made far too early, which the other checks would accept.
        ASSERT_GT(out.size(), yakv2::kTextMax / 2);
        ASSERT_EQ(out.substr(out.size() - 3), "...");
        const std::string body = out.substr(0, out.size() - 3);
        // With the ellipsis removed, the body must be whole units: for \x01 each unit is four
        // characters, so a remainder would mean a split escape.
        EXPECT_EQ(body.size() % c.unit.size(), 0u) << "no escape is cut in half";
        for (size_t i = 0; i < body.size(); i += c.unit.size())
            ASSERT_EQ(body.substr(i, c.unit.size()), c.unit) << i;
    }
    // Guards the other side: input that fits gets no ellipsis.
    EXPECT_EQ(render(std::string(100, 'B'), 100), std::string(100, 'B')) << "short text is whole";
}

// Another library's error text, which may quote what a peer sent.
TEST(Text, EscapedCStringsForLogLines)
{
    EXPECT_STREQ(yakv2::escaped("Connection refused").s, "Connection refused");
    // The escape and bell bytes could retitle or clear a terminal showing the log, so they must
    // come out as visible text.
    EXPECT_STREQ(yakv2::escaped("banner: SSH-1.5-\x1b]0;title\a\x1b[2J").s,
                 "banner: SSH-1.5-\\x1b]0;title\\x07\\x1b[2J");
    // A null pointer gives fixed text and is not read as a string.
    EXPECT_STREQ(yakv2::escaped(nullptr).s, "(null)");
    // Long enough to be cut, so the same limit and ellipsis apply here as in render_text.
    const std::string longer(1000, 'x');
    const std::string got = yakv2::escaped(longer.c_str()).s;
    EXPECT_LT(got.size(), yakv2::kTextMax);
    EXPECT_EQ(got.substr(got.size() - 3), "...");
}
