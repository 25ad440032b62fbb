// The one grammar of the lists of viewer addresses an administrator writes: the bridge's
// "AllowedViewers" (in the settings file, by policy or as the machine's value) and the
// package's VIEWERS, which becomes the firewall rule's remote addresses.
//
//   list  = item *( "," item ), blanks (spaces, tabs) allowed around every part
//   item  = address | address "/" bits | address "/" mask | address "-" address
//           | "LocalSubnet" | "*"          (the last two for the firewall only)
//
// Addresses are dotted decimal without leading zeros ("010" is octal to some readers),
// bits 0 to 32, a mask ones followed by zeros, a range's first address no higher than
// its last. An empty item (",,", a comma at either end) is refused: a typo must never
// decide who reaches the handheld. An empty list means every address to the bridge and
// is refused for the firewall, whose rule needs a scope.
#pragma once

#include <string>
#include <vector>

enum class ViewerListUse {
    BRIDGE,    // who the bridge itself lets in
    FIREWALL,  // the package's firewall rule
};

enum class ViewerListFault {
    NONE,
    EMPTY_LIST,     // for the firewall only; the bridge lets everyone in
    EMPTY_ITEM,
    MALFORMED,      // an item that is no address, range or mask
    FIREWALL_ONLY,  // "LocalSubnet" or "*" where the bridge reads the list
};

struct AddressRange {
    unsigned long first;  // host byte order
    unsigned long last;
};

struct ViewerList {
    bool everyone = false;               // the bridge's empty list, or the firewall's "*"
    std::vector<AddressRange> ranges;    // what the address items name
    std::string normalised;              // the items joined by ",", without blanks
    ViewerListFault fault = ViewerListFault::NONE;
    std::string badItem;                 // the first bad item as written ("" for an empty one)
};

// False on a fault, which *result then names; its ranges are then empty and everyone
// false, so that a caller that looks no further lets nobody in.
bool ParseViewerList(const std::string& text, ViewerListUse use, ViewerList* result);

// Dotted decimal "a.b.c.d", each part 0 to 255 without leading zeros (so that "010" is
// never read as eight, as some parsers would). The address in host byte order.
bool ParseIPv4(const std::string& text, unsigned long* address);
// "a.b.c.d" of an address in host byte order.
std::string FormatIPv4(unsigned long address);


// A sentence on the fault for the log and the set-up notes, e.g.
// "\"10.1.0\" is no address, range or mask".
std::string DescribeViewerListFault(const ViewerList& list);
