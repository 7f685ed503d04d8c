/*
 * Turns raw bytes into a bounded, NUL-terminated string of printable ASCII in one pass, writing
 * only into the Text it fills; the C-string form passes no real bound and relies on the terminator
 * to stop the scan.
 */
#include "text.h"

#include <stdint.h>
#include <string.h>

namespace yakv2
{

const char *render_text(Text &out, const void *data, size_t bound)
{
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr char kEllipsis[] = "...";
    // Room for the longest escape plus the ellipsis and the terminator.
    constexpr size_t kLimit = kTextMax - 4 - sizeof(kEllipsis);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    size_t used = 0;
    for (size_t i = 0; i < bound && bytes[i] != 0; i++) {
        // At 248, the last value let through, an escape brings used to 252, the ellipsis then
        // brings it to 255, and the NUL still fits at index 255.
        if (used > kLimit) {
            memcpy(out.s + used, kEllipsis, sizeof(kEllipsis) - 1);
            used += sizeof(kEllipsis) - 1;
            break;
        }
        const uint8_t b = bytes[i];
        if (b == '\\') {
            out.s[used++] = '\\';
            out.s[used++] = '\\';
        } else if (b >= 0x20 && b < 0x7f) {
            out.s[used++] = static_cast<char>(b);
        } else {
            out.s[used++] = '\\';
            out.s[used++] = 'x';
            out.s[used++] = kHex[b >> 4];
            out.s[used++] = kHex[b & 0xf];
        }
    }
    out.s[used] = '\0';
    return out.s;
}

Text escaped(const char *s)
{
    Text out;
    render_text(out, s ? s : "(null)", SIZE_MAX);
    return out;
}

} // namespace yakv2
