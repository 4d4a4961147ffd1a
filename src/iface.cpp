/*
 * Lists the machine's network interfaces and tells whether a given interface name or address
 * exists on it. The listing and the address check each walk a fresh getifaddrs list, freed when
 * its owner goes out of scope; names are checked through if_nametoindex instead.
 */
#include "iface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

IfaddrsList interface_list() {
    ifaddrs* list = nullptr;
    // On failure the callers walk an empty list: no interfaces, no address found.
    if (getifaddrs(&list) != 0) return nullptr;
    return IfaddrsList(list);
}

// Whether one of this machine's interfaces has the address (family AF_INET
// or AF_INET6, bytes as inet_pton gives them).
bool local_address(int family, const void* addr) {
    const IfaddrsList list = interface_list();
    for (const ifaddrs* a = list.get(); a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != family) continue;
        if (family == AF_INET) {
            const in_addr& have = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            if (std::memcmp(&have, addr, sizeof have) == 0) return true;
        } else {
            const in6_addr& have = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (std::memcmp(&have, addr, sizeof have) == 0) return true;
        }
    }
    return false;
}

}  // namespace

std::vector<NetInterface> net_interfaces() {
    std::vector<NetInterface> out;
    const IfaddrsList list = interface_list();
    for (const ifaddrs* a = list.get(); a; a = a->ifa_next) {
        // One entry per address family: the name is listed once.
        const bool known = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) {
                               return i.name == a->ifa_name;
                           }) != out.end();
        if (!known) out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0});
    }
    return out;
}

// Returns "" when nothing is missing, else what is: "if!eth7" gives "interface eth7" if no such
// interface exists. Empty and "host!" values are not checked.
std::string iface_absent(const char* value) {
    const std::string_view v = value;
    if (v.empty() || v.rfind("host!", 0) == 0) return "";
    const bool name_only = v.rfind("if!", 0) == 0;
    const std::string name(name_only ? v.substr(3) : v);
    if (if_nametoindex(name.c_str()) != 0) return "";
    if (!name_only) {
        in6_addr addr;  // room for either family
        for (const int family : {AF_INET, AF_INET6}) {
            // Only text valid for the family gives 1; text that parses as neither is reported as
            // an interface name.
            if (inet_pton(family, name.c_str(), &addr) == 1)
                return local_address(family, &addr) ? "" : "address " + name;
        }
    }
    return "interface " + name;
}
