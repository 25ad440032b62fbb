/*
 * Reduces the parsed list to one of three kinds, so that a connection check walks the ranges only
 * when the list named some.
 */
#include "net/ViewerAccess.h"

bool CViewerAccess::Parse(const char* text, std::string* badItem)
{
    ViewerList list;
    // A null text counts as an empty list, which lets everyone in.
    const bool good = ParseViewerList(text ? text : "", ViewerListUse::BRIDGE, &list);
    m_Fault = list.fault;
    m_Ranges = list.ranges;
    if (!good) {
        if (badItem)
            *badItem = list.badItem;
        m_Kind = NOBODY;
        return false;
    }
    m_Kind = list.everyone ? EVERYONE : LISTED;
    return true;
}

bool CViewerAccess::Allows(unsigned long address) const
{
    switch (m_Kind) {
    case EVERYONE:
        return true;
    case NOBODY:
        return false;
    default:
        for (const AddressRange& range : m_Ranges)
            if (address >= range.first && address <= range.last)
                return true;
        return false;
    }
}
