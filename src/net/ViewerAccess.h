// Who may connect on the viewer port: the "AllowedViewers" list, a comma-separated list
// of IPv4 addresses and ranges ("10.1.0.0/16, 192.0.2.7", net/ViewerList.h), and the IPv4
// address forms that "ListenAddress" shares with it.
#pragma once

#include "net/ViewerList.h"

#include <string>
#include <vector>

class CViewerAccess {
public:
    // Everyone may connect until a list is parsed.
    CViewerAccess() = default;

    // Takes the list as the settings file or the policy holds it. An empty text (or one
    // of blanks) allows every address. On a malformed item the result is false, *badItem
    // names it, Fault() says what is wrong with it, and from then on nobody is allowed: a
    // typo must never open the door.
    bool Parse(const char* text, std::string* badItem);
    ViewerListFault Fault() const { return m_Fault; }

    bool Allows(unsigned long address) const;
    bool AllowsEveryone() const { return m_Kind == EVERYONE; }
    bool AllowsNobody() const { return m_Kind == NOBODY; }

private:
    enum Kind { EVERYONE, LISTED, NOBODY };
    Kind m_Kind = EVERYONE;
    ViewerListFault m_Fault = ViewerListFault::NONE;
    std::vector<AddressRange> m_Ranges;
};
