// SPDX-License-Identifier: MIT
#include "decode.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

// Turns a capture into text lines that can be compared. decode builds a tshark command,
// run_capture starts it and collects its output, and a line-by-line scan of that PDML fills one
// Pdu per YAK or LUX packet. line_of then maps the decoded fields onto YakLine or LuxLine and
// hands them to the formatters, so decoded and expected packets share one wording. check_capture
// ties these together with gtest assertions and decodes the capture twice, under different port
// preferences. Callers consult dissector_unusable first, because decode takes the path from
// tshark_path without testing it for empty.
extern char **environ;

namespace yakv2_wireshark
{

// Runs argv with stdout read back; stderr goes to /dev/null.
bool run_capture(const std::vector<std::string> &argv, std::string *out, int *status)
{
    // Both pipe ends are close-on-exec, so the child keeps just the copy that dup2 places on
    // descriptor 1.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The pointers borrow from the strings in argv, which therefore have to outlive the spawn
    // call. posix_spawn wants a mutable array ended by a null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawn does not search PATH, so argv[0] has to be a path. The child inherits this
    // process's environment.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before reading starts: while it is open, read would never
    // report end of file and the loop below would hang.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buf[65536];
    // The output is drained before waitpid. In the other order, a child that fills the pipe would
    // block on its write while the parent waits for it to exit. Bytes are appended, so whatever
    // out already holds is kept.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Reaps the child, trying again when a signal interrupts the wait. A true result says that the
    // program was started; whether it succeeded is for the caller to read from status.
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

namespace
{

// Takes one attribute out of a PDML line by text search. The leading space in the key keeps a
// search for name from matching inside showname. A missing attribute and an unterminated value
// both give an empty string, and XML entities are returned undecoded.
std::string attribute(const std::string &line, const char *name)
{
    const std::string key = std::string(" ") + name + "=\"";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    const size_t to = line.find('"', from);
    return to == std::string::npos ? "" : line.substr(from, to - from);
}

// Base 0 lets strtoul accept decimal and hex alike: "20000" gives 20000 and "0x0102" gives 258. An
// absent field gives 0, so callers that must tell absent from zero look in the map themselves.
uint32_t number(const std::map<std::string, std::string> &f, const std::string &name)
{
    const auto it = f.find(name);
    return it == f.end() ? 0 : static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 0));
}

// Null marks a value without a word; yak_business_line then prints the number instead.
const char *flag_word(int flags)
{
    switch (flags) {
    case 2:
        return "PUSH";
    case 3:
        return "PUSH_REPLY";
    case 4:
        return "PULL";
    case 5:
        return "PULL_REPLY";
    default:
        return nullptr;
    }
}

} // namespace

std::string tshark_path()
{
    for (const char *p : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

std::string dissector_unusable()
{
    const std::string tshark = tshark_path();
    if (tshark.empty())
        return "tshark is not installed (Debian package tshark)";
    std::string out;
    int status = 0;
    if (!run_capture({tshark, "-G", "protocols"}, &out, &status) || status != 0)
        return "tshark -G protocols fails";
    // An installed copy in a plugin folder would clash with the one loaded
    // from the source tree.
    std::istringstream in(out);
    // Matches when the last tab-separated column is exactly yak; the tab in the pattern rules out
    // longer names that merely end in those letters.
    for (std::string l; std::getline(in, l);)
        if (l.size() > 4 && l.compare(l.size() - 4, 4, "\tyak") == 0)
            return "a YAK dissector is already installed in Wireshark's plugin folders";
    return "";
}

bool tshark_required()
{
    // Only the exact value "true" counts, so CI=1 still allows a skip.
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0 && tshark_path().empty();
}

std::vector<Pdu> decode(const std::string &pcap, const std::vector<std::string> &options,
                        std::string *error)
{
    std::vector<std::string> argv = {
        tshark_path(), "-n",  "-r", pcap, "-X", std::string("lua_script:") + YAKV2_DISSECTOR,
        "-T",          "pdml"};
    // The caller's options come last, after the fixed arguments.
    argv.insert(argv.end(), options.begin(), options.end());
    std::string out;
    int status = 0;
    if (!run_capture(argv, &out, &status)) {
        *error = "cannot run tshark";
        return {};
    }
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; death by a
    // signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "tshark failed on " + pcap;
        return {};
    }
    // Searched for even though tshark exited with 0. One such error anywhere discards the whole
    // result, so no caller compares a partly dissected capture.
    const size_t lua_error = out.find("name=\"_ws.lua.error\"");
    if (lua_error != std::string::npos) {
        // When no newline follows, the length computed from npos is larger than what remains, and
        // substr stops at the end of the text.
        const size_t eol = out.find('\n', lua_error);
        *error = "the dissector raised a Lua error: " +
                 attribute(" " + out.substr(lua_error, eol - lua_error), "showname");
        return {};
    }

    std::vector<Pdu> pdus;
    Pdu frame; // addresses and ports of the packet being read
    // Index of the first entry belonging to the packet being read, so that the closing tag can go
    // back over just that packet's entries.
    size_t frame_first = 0;
    Pdu *current = nullptr;
    int segments = 1;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.find("<packet>") != std::string::npos) {
            frame = Pdu();
            frame_first = pdus.size();
            segments = 1;
            continue;
        }
        if (l.find("</packet>") != std::string::npos) {
            int yak_count = 0;
            // The count is known only at the end of the frame, so it is filled in afterwards. With
            // three YAK packets in one frame, each of them gets 3.
            for (size_t i = frame_first; i < pdus.size(); ++i)
                yak_count += pdus[i].proto == "yak";
            for (size_t i = frame_first; i < pdus.size(); ++i)
                pdus[i].pdus_in_frame = yak_count;
            current = nullptr;
            continue;
        }
        if (l.find("<proto name=\"yak\"") != std::string::npos ||
            l.find("<proto name=\"lux\"") != std::string::npos) {
            // Copies the addresses and ports gathered so far, which works because the IP and TCP
            // or UDP fields precede the payload protocol in the output.
            Pdu p = frame;
            p.proto = attribute(l, "name");
            p.segments = segments;
            // If a count of 3 precedes two YAK packets in one frame, the first gets 3 and the
            // second gets 1.
            segments = 1; // the count belongs to the first packet after it
            pdus.push_back(p);
            // push_back may move the vector's elements, so this pointer is taken anew after each
            // one and dropped when the protocol or the frame ends.
            current = &pdus.back();
            continue;
        }
        if (current && l.find("</proto>") != std::string::npos) {
            current = nullptr;
            continue;
        }
        if (l.find("<field ") == std::string::npos)
            continue;
        const std::string name = attribute(l, "name");
        const std::string show = attribute(l, "show");
        // Inside a YAK or LUX element, fields belong to that packet; outside, they describe the
        // enclosing frame. The bad-checksum expert info becomes a flag rather than a map entry,
        // and a repeated field keeps its first value.
        if (current) {
            if (name == "yak.checksum.bad" || name == "lux.checksum.bad")
                current->expert_bad_checksum = true;
            else if ((name.rfind("yak.", 0) == 0 || name.rfind("lux.", 0) == 0) &&
                     !current->fields.count(name))
                current->fields[name] = show;
            continue;
        }
        if (name == "frame.number")
            frame.frame = atoi(show.c_str());
        else if (name == "ip.src")
            frame.src = show;
        else if (name == "ip.dst")
            frame.dst = show;
        else if (name == "tcp.srcport" || name == "udp.srcport")
            frame.src_port = atoi(show.c_str());
        else if (name == "tcp.dstport" || name == "udp.dstport")
            frame.dst_port = atoi(show.c_str());
        else if (name == "tcp.segment.count")
            segments = atoi(show.c_str());
    }
    return pdus;
}

std::string yak_control_line(bool from_client, int code, int minor)
{
    char buf[96];
    snprintf(buf, sizeof(buf), "yak %s ctrl code=%d minor=%d", from_client ? "c2s" : "s2c", code,
             minor);
    return buf;
}

// The version is tested first, so flags are ignored for version 1. Otherwise the flags choose
// which fields appear: flags 4, tid 2, cursor 8156 and len 0 from the client give "yak c2s PULL
// tid=2 cursor=8156 len=0 crc=good", while flags 7 would print "flags=7".
std::string yak_business_line(const YakLine &l)
{
    const char *dir = l.from_client ? "c2s" : "s2c";
    char head[160], tail[64];
    const char *word = flag_word(l.flags);
    if (l.ver == 1)
        snprintf(head, sizeof(head), "yak %s v1.0 opcode=0x%04x tid=%d len=%u", dir, l.opcode,
                 l.tid, l.len);
    else if (!word)
        snprintf(head, sizeof(head), "yak %s flags=%d tid=%d cursor=%u len=%u", dir, l.flags, l.tid,
                 l.cursor, l.len);
    else if (l.flags == 2)
        snprintf(head, sizeof(head),
                 "yak %s PUSH tid=%d opcode=0x%04x cursor=%u total=%u xsum=%08x len=%u", dir, l.tid,
                 l.opcode, l.cursor, l.total, l.xsum, l.len);
    else if (l.flags == 5)
        snprintf(head, sizeof(head), "yak %s PULL_REPLY tid=%d cursor=%u total=%u xsum=%08x len=%u",
                 dir, l.tid, l.cursor, l.total, l.xsum, l.len);
    else
        snprintf(head, sizeof(head), "yak %s %s tid=%d cursor=%u len=%u", dir, word, l.tid,
                 l.cursor, l.len);
    if (l.error)
        snprintf(tail, sizeof(tail), " error=0x%02x crc=%s", l.error, l.good ? "good" : "bad");
    else
        snprintf(tail, sizeof(tail), " crc=%s", l.good ? "good" : "bad");
    return std::string(head) + tail;
}

std::string lux_line(const LuxLine &l)
{
    char buf[192];
    snprintf(buf, sizeof(buf), "lux %s opcode=0x%04x size=%d error=0x%02x %s=%s%s crc=%s",
             l.request ? "request" : "reply", l.opcode, l.size, l.error, l.request ? "to" : "from",
             l.peer.c_str(), l.size_ok ? "" : " size-mismatch", l.good ? "good" : "bad");
    return buf;
}

// A packet going to the given port is a request or client traffic; anything else is the opposite
// direction. The ports must thus be those the capture was decoded with.
std::string line_of(const Pdu &p, int yak_port, int lux_port)
{
    const auto &f = p.fields;
    if (p.proto == "lux") {
        LuxLine l;
        l.request = p.dst_port == lux_port;
        l.opcode = static_cast<int>(number(f, "lux.opcode"));
        l.size = static_cast<int>(number(f, "lux.size"));
        l.error = static_cast<int>(number(f, "lux.error_code"));
        l.peer = l.request ? p.dst : p.src;
        // Only status 1 reads as good; an absent or unverified status prints crc=bad.
        l.good = number(f, "lux.checksum.status") == 1;
        l.size_ok = !f.count("lux.size.mismatch");
        return lux_line(l);
    }
    const bool from_client = p.dst_port == yak_port;
    // Code 5 carries a business header. Every other code, including an absent one read as 0,
    // becomes a control line.
    if (number(f, "yak.code") != 5)
        return yak_control_line(from_client, static_cast<int>(number(f, "yak.code")),
                                static_cast<int>(number(f, "yak.minor_ver")));
    YakLine l;
    l.from_client = from_client;
    l.ver = static_cast<int>(number(f, "yak.ver"));
    l.flags = static_cast<int>(number(f, "yak.flags"));
    l.tid = static_cast<int>(number(f, "yak.tid"));
    l.opcode = static_cast<int>(number(f, "yak.opcode"));
    l.cursor = number(f, "yak.cursor");
    l.total = number(f, "yak.total_size");
    l.xsum = number(f, "yak.transfer_checksum");
    l.len = number(f, "yak.payload_len");
    l.error = static_cast<int>(number(f, "yak.business_error_code"));
    l.good = number(f, "yak.checksum.status") == 1;
    return yak_business_line(l);
}

std::vector<std::string> lines_of(const std::vector<Pdu> &pdus, const std::string &proto,
                                  int yak_port, int lux_port)
{
    std::vector<std::string> out;
    for (const Pdu &p : pdus)
        if (p.proto == proto)
            out.push_back(line_of(p, yak_port, lux_port));
    // Sorts by the text of the line, so the expected LUX lines need the same order. YAK lines stay
    // in capture order, which the comparison therefore checks as well.
    if (proto == "lux")
        std::sort(out.begin(), out.end());
    return out;
}

bool write_expected(const std::string &path, const Expected &e)
{
    std::ofstream out(path);
    out << "# What the peers recorded, in the dissector's words (tests/wireshark/decode.h).\n";
    // Holds pointers to the vectors in e, which avoids copying them. The titles must match those
    // read_expected recognizes.
    const std::pair<const char *, const std::vector<std::string> *> sections[] = {
        {"[yak]", &e.yak}, {"[lux]", &e.lux}, {"[lux-other]", &e.lux_other}};
    for (const auto &[title, lines] : sections) {
        out << title << "\n";
        for (const std::string &l : *lines)
            out << l << "\n";
    }
    return static_cast<bool>(out);
}

bool read_expected(const std::string &path, Expected *e)
{
    std::ifstream in(path);
    if (!in)
        return false;
    // Null until the first section title, so a line before any title makes the file invalid. Lines
    // are appended to what e already holds, and a section missing from the file adds nothing.
    std::vector<std::string> *into = nullptr;
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '#')
            continue;
        if (l == "[yak]")
            into = &e->yak;
        else if (l == "[lux]")
            into = &e->lux;
        else if (l == "[lux-other]")
            into = &e->lux_other;
        else if (into)
            into->push_back(l);
        else
            return false;
    }
    return true;
}

void check_capture(const std::string &pcap, const Expected &e)
{
    std::string error;
    const std::vector<Pdu> pdus = decode(pcap, {}, &error);
    // Ends this function at once, since comparing lines after a failed decode would only add
    // noise.
    ASSERT_EQ(error, "");

    EXPECT_EQ(lines_of(pdus, "yak", kYakPort, kLuxPort), e.yak);
    EXPECT_EQ(lines_of(pdus, "lux", kYakPort, kLuxPort), e.lux);

    // A bad checksum is shown as such and raises the expert info; no other does.
    for (const Pdu &p : pdus) {
        // An absent status counts as "1" here, so a packet without one must not carry the expert
        // info.
        const std::string status = p.fields.count(p.proto + ".checksum.status")
                                       ? p.fields.at(p.proto + ".checksum.status")
                                       : "1";
        EXPECT_EQ(p.expert_bad_checksum, status == "0") << "frame " << p.frame;
    }

    // The capture is only a test of reassembly if TCP split packets and
    // joined them: some YAK packet spans several segments, some segment
    // carries several YAK packets.
    int spanning = 0, sharing = 0;
    for (const Pdu &p : pdus) {
        if (p.proto != "yak")
            continue;
        // The comparisons add 0 or 1 for each packet, so two YAK packets in one frame raise
        // sharing by 2.
        spanning += p.segments > 1;
        sharing += p.pdus_in_frame > 1;
    }
    EXPECT_GT(spanning, 0);
    EXPECT_GT(sharing, 0);

    // The port preferences move the dissectors: the client's leg of the
    // relay carries the same YAK packets, the other responder's port the
    // other LUX exchange.
    const std::vector<Pdu> moved = decode(pcap,
                                          {"-o", "yak.tcp_port:" + std::to_string(kRelayPort), "-o",
                                           "lux.udp_port:" + std::to_string(kLuxOtherPort)},
                                          &error);
    ASSERT_EQ(error, "");
    // Same expected YAK lines as before, but the direction is now judged by the relay port,
    // matching the preference given to tshark.
    EXPECT_EQ(lines_of(moved, "yak", kRelayPort, kLuxOtherPort), e.yak);
    EXPECT_EQ(lines_of(moved, "lux", kRelayPort, kLuxOtherPort), e.lux_other);
}

} // namespace yakv2_wireshark
