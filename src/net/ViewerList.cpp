/*
 * Checks a list item by item and turns each address item into one inclusive range, so that a
 * single address, a mask and a dashed range can all be tested alike. Items pass from the list
 * parser to the item parser, and from there to the number and mask helpers. The first fault ends
 * the work and wipes what earlier items had stored. The text of the accepted items is gathered
 * along the way. Nothing is kept between calls.
 */
#include "net/ViewerList.h"

#include "diag/ListText.h"

#include <stdio.h>

namespace {

// Folds only A to Z, so the locale has no say. Both texts must end together: "LocalSubnets" does
// not match "LocalSubnet".
bool SameWord(const std::string& text, const char* word)
{
    size_t i = 0;
    for (; word[i]; ++i) {
        if (i >= text.size())
            return false;
        char a = text[i], b = word[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return i == text.size();
}

// A decimal number of 1 to 3 digits without a leading zero (but "0" itself), at most max.
bool ParseSmallNumber(const std::string& text, unsigned long max, unsigned long* value)
{
    // Three digits at most keep v below 1000, so the sum cannot overflow before it is compared
    // with max.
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

unsigned long MaskOf(unsigned long bits)
{
    // Zero bits are handled apart because a shift by 32 is undefined where unsigned long has 32
    // bits. 24 bits give 0xFFFFFF00.
    return bits == 0 ? 0 : (0xFFFFFFFFul << (32 - bits)) & 0xFFFFFFFFul;
}

// Ones followed by zeros.
bool IsMask(unsigned long mask)
{
    const unsigned long inverted = ~mask & 0xFFFFFFFFul;
    return (inverted & (inverted + 1)) == 0;
}

// One address item; on success its range and its text without blanks.
bool ParseAddressItem(const std::string& item, AddressRange* range, std::string* text)
{
    unsigned long first = 0, second = 0;
    const size_t slash = item.find('/');
    if (slash != std::string::npos) {
        const std::string head = TrimBlanks(item.substr(0, slash)), tail = TrimBlanks(item.substr(slash + 1));
        if (!ParseIPv4(head, &first))
            return false;
        unsigned long mask = 0, bits = 0;
        if (ParseSmallNumber(tail, 32, &bits))
            mask = MaskOf(bits);
        else if (!ParseIPv4(tail, &mask) || !IsMask(mask))
            return false;
        *range = AddressRange{first & mask, (first & mask) | (~mask & 0xFFFFFFFFul)};
        *text = head + "/" + tail;
        return true;
    }
    const size_t dash = item.find('-');
    if (dash != std::string::npos) {
        const std::string head = TrimBlanks(item.substr(0, dash)), tail = TrimBlanks(item.substr(dash + 1));
        if (!ParseIPv4(head, &first) || !ParseIPv4(tail, &second) || first > second)
            return false;
        *range = AddressRange{first, second};
        *text = head + "-" + tail;
        return true;
    }
    if (!ParseIPv4(item, &first))
        return false;
    *range = AddressRange{first, first};
    *text = item;
    return true;
}

// Ranges of good items before the bad one go too, as does an earlier "*". Returns false so that
// callers can return its result directly.
bool Fail(ViewerList* result, ViewerListFault fault, const std::string& item)
{
    result->everyone = false;
    result->ranges.clear();
    result->normalised.clear();
    result->fault = fault;
    result->badItem = item;
    return false;
}

}  // namespace

bool ParseIPv4(const std::string& text, unsigned long* address)
{
    unsigned long result = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all the remaining text, so "1.2.3.4.5" leaves "4.5" there and is
        // refused.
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

bool ParseViewerList(const std::string& text, ViewerListUse use, ViewerList* result)
{
    *result = ViewerList();
    const std::string list = TrimBlanks(text);
    if (list.empty()) {
        if (use == ViewerListUse::FIREWALL)
            return Fail(result, ViewerListFault::EMPTY_LIST, "");
        result->everyone = true;
        return true;
    }
    for (const std::string& item : SplitAtCommas(list)) {
        std::string itemText;
        if (item.empty())
            return Fail(result, ViewerListFault::EMPTY_ITEM, item);
        if (item == "*" || SameWord(item, "LocalSubnet")) {
            if (use != ViewerListUse::FIREWALL)
                return Fail(result, ViewerListFault::FIREWALL_ONLY, item);
            if (item == "*")
                result->everyone = true;
            // "LocalSubnet" leaves its mark only in the normalised text: it adds no range and does
            // not set everyone.
            itemText = item;
        } else {
            AddressRange range;
            if (!ParseAddressItem(item, &range, &itemText))
                return Fail(result, ViewerListFault::MALFORMED, item);
            result->ranges.push_back(range);
        }
        result->normalised += (result->normalised.empty() ? "" : ",") + itemText;
    }
    return true;
}

std::string DescribeViewerListFault(const ViewerList& list)
{
    switch (list.fault) {
    case ViewerListFault::NONE:
        return "no fault";
    case ViewerListFault::EMPTY_LIST:
        return "the list is empty";
    case ViewerListFault::EMPTY_ITEM:
        return "an empty item";
    case ViewerListFault::FIREWALL_ONLY:
        return "\"" + list.badItem + "\" is a word of the firewall's list (VIEWERS) only";
    case ViewerListFault::MALFORMED:
        // Shares the return below, which also gives the function a result for a value outside the
        // enumeration.
        break;
    }
    return "\"" + list.badItem + "\" is no address, range or mask";
}
