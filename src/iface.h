// iface.h — this machine's network interfaces, and whether a bind_iface value
// names something libcurl can bind a transfer to here: the one rule that the
// settings check, the downloads page's warning, the stream test and the
// download worker share. No state and no lock: each call reads the
// interfaces afresh (getifaddrs), so one that comes up later counts at once.
#pragma once

#include <string>
#include <vector>

struct NetInterface {
    std::string name;
    bool up;
};
// This machine's interfaces, each once, in the order listed.
std::vector<NetInterface> net_interfaces();

// What value names that this machine lacks ("interface wg0", "address
// 10.1.2.3"), or "" when a transfer can be bound to it. libcurl takes an
// interface name (plain or "if!NAME"), an address (plain), or "host!NAME",
// which it resolves itself and which is therefore taken as it is; a plain
// address must belong to one of this machine's interfaces, as binding to
// any other fails. Empty means no binding and lacks nothing.
std::string iface_absent(const char* value);
