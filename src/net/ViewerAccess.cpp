#include "net/ViewerAccess.h"

#include <stdio.h>

namespace {

// A decimal number of 1 to 3 digits without a leading zero (but "0" itself), at most max.
bool ParseSmallNumber(const std::string& text, unsigned long max, unsigned long* value)
{
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max)
        return false;
    *value = v;
    return true;
}

}  // namespace

bool ParseIPv4(const std::string& text, unsigned long* address)
{
    unsigned long result = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = part < 3 ? text.find('.', start) : text.size();
        if (dot == std::string::npos)
            return false;
        unsigned long value;
        if (!ParseSmallNumber(text.substr(start, dot - start), 255, &value))
            return false;
        result = (result << 8) | value;
        start = dot + 1;
    }
    *address = result & 0xFFFFFFFFul;
    return true;
}

std::string FormatIPv4(unsigned long address)
{
    char text[16];
    snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
             (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

bool CViewerAccess::Parse(const char* text, std::string* badItem)
{
    ViewerList list;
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
