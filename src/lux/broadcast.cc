// Interface broadcast addresses come from a netlink address dump into a
// stack buffer: getifaddrs() would allocate on every exchange that needs the
// answer, and the interfaces of a device may come up after the client was made.
#include "broadcast.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd_io.h"
#include "yakv2/log.h"

namespace yakv2
{
namespace
{

// True when the RTM_NEWADDR message names `addr` as its broadcast address.
bool has_broadcast(const nlmsghdr *nh, in_addr addr)
{
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(nh));
    if (ifa->ifa_family != AF_INET)
        return false;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (const rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type == IFA_BROADCAST && RTA_PAYLOAD(rta) == sizeof(in_addr) &&
            memcmp(RTA_DATA(rta), &addr, sizeof(in_addr)) == 0)
            return true;
    }
    return false;
}

// Reads the dump to its end; 1, 0 or -1 as lux_is_interface_broadcast().
int scan_dump(int fd, uint32_t seq, in_addr addr)
{
    alignas(nlmsghdr) char buf[8192];
    int found = 0;
    for (;;) {
        const ssize_t n = recv_retry(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            log_error("Error(%s): recv", strerror(errno));
            return -1;
        }
        int left = static_cast<int>(n);
        for (auto *nh = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(nh, left);
             nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_seq != seq)
                continue;
            if (nh->nlmsg_type == NLMSG_DONE)
                return found;
            if (nh->nlmsg_type == NLMSG_ERROR) {
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(nh));
                log_error("Error(%s): RTM_GETADDR", strerror(-err->error));
                return -1;
            }
            if (nh->nlmsg_type == RTM_NEWADDR && has_broadcast(nh, addr))
                found = 1;
        }
        if (n == 0)
            return found;
    }
}

} // namespace

int lux_is_interface_broadcast(in_addr addr)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        log_error("Error(%s): socket", strerror(errno));
        return -1;
    }
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
    } req;
    memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = sizeof(req);
    req.nh.nlmsg_type = RTM_GETADDR;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_INET;
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    int result = -1;
    const ssize_t sent = sendto_retry(fd, &req, sizeof(req), 0,
                                      reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel));
    if (sent < 0)
        log_error("Error(%s): sendto", strerror(errno));
    else
        result = scan_dump(fd, req.nh.nlmsg_seq, addr);
    close(fd);
    return result;
}

} // namespace yakv2
