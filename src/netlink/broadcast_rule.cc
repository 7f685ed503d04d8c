// SPDX-License-Identifier: MIT
// The kernel is asked over one netlink socket into a stack buffer:
// getifaddrs() would allocate on every exchange that needs the answer, and
// the interfaces of a device may come up after the client was made. The
// route lookup comes first because it is what the request's send went by:
// a subnet's broadcast address is routed as a broadcast even when the
// interface's address names no broadcast address of its own.
#include "broadcast_rule.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../fd_io.h"

namespace yakv2
{
namespace
{

enum class Answer { more, complete };

int fail(BroadcastRuleFailure &failure, const char *step, int error)
{
    failure.step = step;
    failure.error = error;
    return -1;
}

// NLMSG_OK, without comparing the message's unsigned length to a signed
// count (clang warns about the macro).
bool message_ok(const nlmsghdr *nh, int left)
{
    return left >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
           nh->nlmsg_len <= static_cast<unsigned>(left);
}

// Sends one request, then hands every reply message of it to `take` until
// that says the answer is complete. 0 once it is, -1 when the kernel could
// not be asked.
template <typename Take>
int ask(int fd, const nlmsghdr &req, BroadcastRuleFailure &failure, Take take)
{
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto_retry(fd, &req, req.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof(kernel)) < 0)
        return fail(failure, "sendto", errno);
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t n = recv_retry(fd, buf, sizeof(buf), 0);
        if (n < 0)
            return fail(failure, "recv", errno);
        if (n == 0)
            return 0;
        int left = static_cast<int>(n);
        for (auto *nh = reinterpret_cast<nlmsghdr *>(buf); message_ok(nh, left);
             nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_seq == req.nlmsg_seq && take(*nh) == Answer::complete)
                return 0;
        }
    }
}

// True when the RTM_NEWADDR message names `addr` as its broadcast address.
bool has_broadcast(const nlmsghdr &nh, in_addr addr)
{
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(&nh));
    if (ifa->ifa_family != AF_INET)
        return false;
    int len = static_cast<int>(IFA_PAYLOAD(&nh));
    for (const rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type == IFA_BROADCAST && RTA_PAYLOAD(rta) == sizeof(in_addr) &&
            memcmp(RTA_DATA(rta), &addr, sizeof(in_addr)) == 0)
            return true;
    }
    return false;
}

// 1 when the kernel routes `addr` as a broadcast, 0 when it routes it
// otherwise or not at all, -1 when it could not be asked.
int routed_as_broadcast(int fd, in_addr addr, BroadcastRuleFailure &failure)
{
    struct {
        nlmsghdr nh;
        rtmsg rt;
        rtattr dst;
        in_addr dst_addr;
    } req;
    static_assert(sizeof(req) == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(sizeof(in_addr)));
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = sizeof(req);
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = 32;
    req.dst.rta_type = RTA_DST;
    req.dst.rta_len = RTA_LENGTH(sizeof(in_addr));
    req.dst_addr = addr;
    int found = 0;
    // An error answer means no route, which is no broadcast either.
    const int rc = ask(fd, req.nh, failure, [&](const nlmsghdr &nh) {
        if (nh.nlmsg_type == RTM_NEWROUTE)
            found = static_cast<const rtmsg *>(NLMSG_DATA(&nh))->rtm_type == RTN_BROADCAST;
        return Answer::complete;
    });
    return rc < 0 ? -1 : found;
}

// 1 when an interface names `addr` as its broadcast address, 0 when none
// does, -1 when the kernel could not be asked.
int interface_broadcast(int fd, in_addr addr, BroadcastRuleFailure &failure)
{
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
    } req;
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = sizeof(req);
    req.nh.nlmsg_type = RTM_GETADDR;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 2;
    req.ifa.ifa_family = AF_INET;
    int found = 0;
    const int rc = ask(fd, req.nh, failure, [&](const nlmsghdr &nh) {
        if (nh.nlmsg_type == NLMSG_DONE)
            return Answer::complete;
        if (nh.nlmsg_type == NLMSG_ERROR) {
            found = fail(failure, "RTM_GETADDR",
                         -static_cast<const nlmsgerr *>(NLMSG_DATA(&nh))->error);
            return Answer::complete;
        }
        if (nh.nlmsg_type == RTM_NEWADDR && has_broadcast(nh, addr))
            found = 1;
        return Answer::more;
    });
    return rc < 0 ? -1 : found;
}

} // namespace

bool broadcast_by_address(in_addr addr)
{
    const uint32_t host = ntohl(addr.s_addr);
    return host == INADDR_BROADCAST || IN_MULTICAST(host);
}

int destination_is_broadcast(in_addr addr, BroadcastRuleFailure &failure)
{
    if (broadcast_by_address(addr))
        return 1;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return fail(failure, "socket", errno);
    int result = routed_as_broadcast(fd, addr, failure);
    if (result == 0)
        result = interface_broadcast(fd, addr, failure);
    close(fd);
    return result;
}

} // namespace yakv2
