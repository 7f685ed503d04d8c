// SPDX-License-Identifier: MIT
// The payload text renderer and the hex dump on any bytes. The bytes live
// in a heap block of exactly their size, so AddressSanitizer sees a read
// beyond the bound.
//
// Rendering: the result fits its buffer, holds printable ASCII only, and
// reads back (undoing the escapes) as the bytes up to the first NUL or the
// bound, or as a prefix of them followed by "..." when they do not fit.
// Hex dump: the lines read back as exactly the bytes, 16 to a line.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "text.h"
#include "yakv2/log.h"

namespace
{

using fuzz::Bytes;

// Undoes the escapes; false when the text is not one the renderer writes.
bool unescape(const std::string &s, Bytes *out)
{
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch < 0x20 || ch >= 0x7f)
            return false;
        if (ch != '\\') {
            out->push_back(ch);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            out->push_back('\\');
            i++;
        } else if (i + 3 < s.size() && s[i + 1] == 'x') {
            out->push_back(static_cast<uint8_t>(strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

void check_render(const uint8_t *bytes, size_t size)
{
    yakv2::Text text;
    const char *s = yakv2::render_text(text, bytes, size);
    FUZZ_CHECK(s == text.s, "the result is not the caller's buffer");
    const size_t len = strnlen(s, yakv2::kTextMax);
    FUZZ_CHECK(len < yakv2::kTextMax, "no terminator inside the buffer");
    size_t shown = 0;
    while (shown < size && bytes[shown] != 0)
        shown++;
    const Bytes want(bytes, bytes + shown);
    Bytes got;
    FUZZ_CHECK(unescape(s, &got), "not the renderer's escapes: %s", s);
    if (got == want)
        return;
    const std::string cut(s, len);
    FUZZ_CHECK(cut.size() >= 3 && cut.compare(cut.size() - 3, 3, "...") == 0,
               "shortened without an ellipsis: %s", s);
    got.clear();
    FUZZ_CHECK(unescape(cut.substr(0, cut.size() - 3), &got) && got.size() < want.size() &&
                   memcmp(got.data(), want.data(), got.size()) == 0,
               "not a prefix of the bytes: %s", s);
}

// The dump goes through the stderr stream: caught in memory meanwhile.
void check_dump(const uint8_t *bytes, size_t size)
{
    char *text = nullptr;
    size_t text_len = 0;
    FILE *mem = open_memstream(&text, &text_len);
    FUZZ_CHECK(mem != nullptr, "open_memstream");
    FILE *saved = stderr;
    stderr = mem;
    print_buffer(bytes, static_cast<int>(size));
    stderr = saved;
    fclose(mem);
    const std::string all(text, text_len);
    free(text);

    Bytes got;
    size_t lines = 0;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        FUZZ_CHECK(end != std::string::npos, "an unfinished line");
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        const size_t from = line.find("Info: ");
        const size_t to = line.rfind(YAKV2_COLOUR_RESET);
        FUZZ_CHECK(from != std::string::npos && to != std::string::npos && to > from,
                   "not a log line: %s", line.c_str());
        const std::string hex = line.substr(from + 6, to - from - 6);
        const size_t before = got.size();
        for (size_t i = 0; i < hex.size(); i += 4) {
            FUZZ_CHECK(isxdigit(hex[i]) && isxdigit(hex[i + 1]), "not a hex byte: %s", hex.c_str());
            got.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
        const size_t n = got.size() - before;
        // Two spaces between values; a full line has no trailing space.
        FUZZ_CHECK(hex.size() == (n == 16 ? 62 : 4 * n - 1), "line of %zu values: '%s'", n,
                   hex.c_str());
        FUZZ_CHECK(n == 16 || at == all.size(), "a short line before the last");
        lines++;
    }
    FUZZ_CHECK(got == Bytes(bytes, bytes + size), "%zu bytes dumped as %zu in %zu lines", size,
               got.size(), lines);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    if (size > 0)
        memcpy(exact.get(), data, size);
    check_render(exact.get(), size);
    check_dump(exact.get(), size);
    return 0;
}
