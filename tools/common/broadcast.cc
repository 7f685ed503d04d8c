// The route lookup comes first, as in the library: a subnet's broadcast
// address is routed as a broadcast even when the interface's address was
// added without one of its own.
#include "broadcast.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace yakv2_tools
{
namespace
{

// NLMSG_OK, without comparing the message's unsigned length to a signed
// count (clang warns about the macro).
bool message_ok(const nlmsghdr *nh, int left)
{
    // The header must fit in what is left before nlmsg_len may be read, so the order of the tests
    // matters. NLMSG_NEXT subtracts an aligned length and can take left below zero; the signed
    // first test stops there, before the cast to unsigned.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
           nh->nlmsg_len <= static_cast<unsigned>(left);
}

// Sends `req` and hands each reply message to `take` until it returns true.
template <typename Take> bool ask(int fd, const nlmsghdr &req, Take take)
{
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) <
        0)
        return false;
    // Aligned because the bytes are read in place through nlmsghdr pointers.
    alignas(nlmsghdr) char buf[8192];
    // A dump may arrive in several datagrams, so receiving goes on until take has what it wants.
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed read leaves recv's errno for the caller; an empty one ends the exchange with
        // whatever take has gathered.
        if (n <= 0)
            return n == 0;
        int left = static_cast<int>(n);
        for (auto *nh = reinterpret_cast<nlmsghdr *>(buf); message_ok(nh, left);
             nh = NLMSG_NEXT(nh, left))
            if (nh->nlmsg_seq == req.nlmsg_seq && take(*nh))
                return true;
    }
}

int routed_as_broadcast(int fd, in_addr addr)
{
    // The kernel reads this as one message: header, rtmsg, then the attribute with its payload.
    // The parts are 16, 12, 4 and 4 bytes with no padding between them, so sizeof(req) is the
    // message length of 36.
    struct {
        nlmsghdr nh;
        rtmsg rt;
        rtattr dst;
        in_addr dst_addr;
    } req;
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = sizeof(req);
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    // Differs from the 2 of the address dump on the same socket, so that ask skips a reply meant
    // for the other request.
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = 32;
    req.dst.rta_type = RTA_DST;
    req.dst.rta_len = RTA_LENGTH(sizeof(in_addr));
    req.dst_addr = addr;
    int found = 0;
    // An error answer means no route, which is no broadcast either.
    const bool asked = ask(fd, req.nh, [&](const nlmsghdr &nh) {
        if (nh.nlmsg_type == RTM_NEWROUTE)
            found = static_cast<const rtmsg *>(NLMSG_DATA(&nh))->rtm_type == RTN_BROADCAST;
        return true;
    });
    return asked ? found : -1;
}

bool names_broadcast(const nlmsghdr &nh, in_addr addr)
{
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(&nh));
    if (ifa->ifa_family != AF_INET)
        return false;
    // RTA_OK and RTA_NEXT count this down, which keeps the walk inside the message.
    int len = static_cast<int>(IFA_PAYLOAD(&nh));
    for (const rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
        if (rta->rta_type == IFA_BROADCAST && RTA_PAYLOAD(rta) == sizeof(in_addr) &&
            memcmp(RTA_DATA(rta), &addr, sizeof(in_addr)) == 0)
            return true;
    return false;
}

int interface_broadcast(int fd, in_addr addr)
{
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
    } req;
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = sizeof(req);
    req.nh.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for the whole list of IPv4 addresses, not for a single entry.
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 2;
    req.ifa.ifa_family = AF_INET;
    int found = 0;
    const bool asked = ask(fd, req.nh, [&](const nlmsghdr &nh) {
        if (nh.nlmsg_type == NLMSG_ERROR) {
            // Netlink reports an error as a negative errno value, hence the change of sign.
            errno = -static_cast<const nlmsgerr *>(NLMSG_DATA(&nh))->error;
            found = -1;
        } else if (nh.nlmsg_type == RTM_NEWADDR && names_broadcast(nh, addr)) {
            found = 1;
        }
        // A match does not end the reading: the dump is followed to NLMSG_DONE, and found stays 1
        // unless an error message comes.
        return nh.nlmsg_type == NLMSG_DONE || found < 0;
    });
    return asked ? found : -1;
}

} // namespace

int is_broadcast_address(in_addr addr)
{
    if (addr.s_addr == htonl(INADDR_BROADCAST))
        return 1;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    int result = routed_as_broadcast(fd, addr);
    // Only a clear no from the routes leads to the interfaces; 1 and -1 stand as they are.
    if (result == 0)
        result = interface_broadcast(fd, addr);
    // close may overwrite errno, which the caller needs when the result is -1.
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

} // namespace yakv2_tools
