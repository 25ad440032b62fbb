// Command-line pieces that our tools share.
#pragma once

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace vtcli {

// The value that follows the option argv[*i], stepping *i over it; false, said on stderr
// as "<tool>: <option> needs a value", when the command line ends there.
inline bool OptionValue(const char* tool, int argc, char** argv, int* i, const char** out)
{
    if (*i + 1 >= argc) {
        fprintf(stderr, "%s: %s needs a value\n", tool, argv[*i]);
        return false;
    }
    *out = argv[++*i];
    return true;
}

// Bytes written as hex digits, with spaces, commas or colons between them as one likes
// ("01 0a ff", "01:0a:ff", "010aff"). False on anything else or an odd count of digits;
// empty text gives no bytes.
inline bool ParseHex(const char* text, std::string* bytes)
{
    std::string digits;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ' || *p == ',' || *p == ':')
            continue;
        if (!isxdigit(static_cast<unsigned char>(*p)))
            return false;
        digits += *p;
    }
    if (digits.size() % 2)
        return false;
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

}  // namespace vtcli
