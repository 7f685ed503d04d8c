// SPDX-License-Identifier: MIT
// The file endpoints against files whose contents and size the input
// shapes: a source read at the input's offsets and checksummed, a sink that
// finds the input's file in place, takes pieces at the input's offsets and
// is settled by its checksum step for the input's size.
//
// On every input the results must match a model of the file kept in
// memory: the size, every read, the checksum; a sink settled for `size`
// holds exactly what the model says; every descriptor is closed again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "fuzz_support.h"
#include "yakv2/client-io.h"

namespace
{

using fuzz::Bytes;

std::string dir;

uint32_t crc_of(const Bytes &b)
{
    return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// A source on the shaped file: its size, reads, checksum.
void check_source(fuzz::Input &in, const std::string &path, const Bytes &model, bool huge)
{
    ClientSourceFile src;
    client_source_file_init(&src, path.c_str());
    FUZZ_CHECK(client_source_open(&src.base) == 0, "open");
    const int size = client_source_getsize(&src.base);
    FUZZ_CHECK(size == (huge ? -1 : static_cast<int>(model.size())), "size %d", size);
    for (int i = 0; i < 4 && !huge; i++) {
        const int offset = static_cast<int16_t>(in.u16()), len = static_cast<int16_t>(in.u16());
        Bytes buf(len > 0 ? static_cast<size_t>(len) : 1);
        const int rc = client_source_read(&src.base, buf.data(), offset, len);
        // Reading nothing succeeds at any offset a file can be positioned to.
        const bool fits = offset >= 0 && len >= 0 &&
                          (len == 0 || static_cast<size_t>(offset) + len <= model.size());
        FUZZ_CHECK((rc == 0) == fits, "read of %d at %d from %zu bytes: %d", len, offset,
                   model.size(), rc);
        if (rc == 0 && len > 0)
            FUZZ_CHECK(memcmp(buf.data(), model.data() + offset, len) == 0, "read bytes differ");
    }
    if (!huge) {
        uint32_t crc = 0;
        FUZZ_CHECK(client_source_calc_checksum(&src.base, &crc) == 0 && crc == crc_of(model),
                   "checksum");
    }
    FUZZ_CHECK(client_source_close(&src.base) == 0 && src.fd == -1, "close");
}

// A sink that finds the shaped file in place.
void check_sink(fuzz::Input &in, const std::string &path, Bytes model)
{
    ClientSinkFile snk;
    client_sink_file_init(&snk, path.c_str());
    FUZZ_CHECK(client_sink_open(&snk.base) == 0, "open");
    const Bytes piece = fuzz::pattern(4096, 3);
    for (int i = in.u8() % 4; i > 0; i--) {
        const int offset = in.u16();
        const int len = static_cast<int16_t>(in.u16()) % static_cast<int>(piece.size() + 1);
        const int rc = client_sink_write(&snk.base, piece.data(), offset, len);
        FUZZ_CHECK((rc == 0) == (len >= 0), "write of %d at %d: %d", len, offset, rc);
        if (len <= 0)
            continue;
        if (model.size() < static_cast<size_t>(offset) + len)
            model.resize(static_cast<size_t>(offset) + len, 0);
        memcpy(model.data() + offset, piece.data(), len);
    }
    const int size = static_cast<int16_t>(in.u16());
    uint32_t crc = 0;
    const int rc = client_sink_calc_checksum(&snk.base, &crc, size);
    // The checksum step cuts a longer file to `size` and never extends a
    // shorter one.
    const bool settles = size >= 0 && static_cast<size_t>(size) <= model.size();
    FUZZ_CHECK((rc == 0) == settles, "settling %zu bytes for %d: %d", model.size(), size, rc);
    FUZZ_CHECK(client_sink_close(&snk.base) == 0 && snk.fd == -1, "close");
    if (settles) {
        model.resize(static_cast<size_t>(size));
        FUZZ_CHECK(crc == crc_of(model) && fuzz::read_file(path) == model,
                   "the file after settling");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_library();
    dir = fuzz::scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    // A sparse tail of up to 64 KiB, or (rarely) one that passes 2 GiB,
    // which a source must refuse to size.
    const bool huge = (mode & 0xf0) == 0xf0;
    const uint16_t tail = in.u16();
    const uint16_t content_len = in.u16();
    const Bytes content = in.take(content_len);
    Bytes model = content;
    model.resize(content.size() + tail, 0);
    const std::string path = dir + "/file";
    fuzz::write_file(path, content, huge ? off_t{INT32_MAX} + 1 : static_cast<off_t>(model.size()));

    const int fds = fuzz::open_fds();
    if (mode & 1)
        check_source(in, path, model, huge);
    if ((mode & 2) && !huge)
        check_sink(in, path, model);
    unlink(path.c_str());
    FUZZ_CHECK(fuzz::open_fds() == fds, "%d descriptors before, %d after", fds, fuzz::open_fds());
    return 0;
}
