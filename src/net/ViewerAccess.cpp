#include "net/ViewerAccess.h"

#include <stdio.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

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
    m_Ranges.clear();
    const std::string list = Trim(text ? text : "");
    if (list.empty()) {
        m_Kind = EVERYONE;
        return true;
    }
    m_Kind = LISTED;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item =
            Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // An empty item (",," or a trailing comma) is a typo as much as a bad address.
        const size_t slash = item.find('/');
        unsigned long address = 0, bits = 32;
        const bool good =
            ParseIPv4(Trim(item.substr(0, slash)), &address) &&
            (slash == std::string::npos || ParseSmallNumber(Trim(item.substr(slash + 1)), 32, &bits));
        if (!good) {
            if (badItem)
                *badItem = item;
            m_Ranges.clear();
            m_Kind = NOBODY;
            return false;
        }
        const unsigned long mask = bits == 0 ? 0 : (0xFFFFFFFFul << (32 - bits)) & 0xFFFFFFFFul;
        m_Ranges.push_back(Range{address & mask, mask});
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

bool CViewerAccess::Allows(unsigned long address) const
{
    switch (m_Kind) {
    case EVERYONE:
        return true;
    case NOBODY:
        return false;
    default:
        for (const Range& range : m_Ranges)
            if ((address & range.mask) == range.network)
                return true;
        return false;
    }
}
