// The texts an administrator writes (settings, policy values, the package's properties):
// blanks, spaces and tabs, around a value or around each item of a comma-separated list
// do not count. Header only, for the program's layers and the package's helper alike.
#pragma once

#include <string>
#include <vector>

inline std::string TrimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The items of a comma-separated list, each without its blanks. An empty item (",,", a
// comma at either end, or a list of blanks) stays in as "", for the caller to refuse.
inline std::vector<std::string> SplitAtCommas(const std::string& list)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        items.push_back(TrimBlanks(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}
