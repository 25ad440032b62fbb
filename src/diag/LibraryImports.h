// The names of the libraries a library file imports, read from the file itself (its PE
// import table) without loading it: where Windows cannot limit the search for a
// library's dependencies, the loader finds them first from where it trusts.
#pragma once

#include <string>
#include <vector>

// The libraries the file at path imports, in the order of its import table (delay-loaded
// ones are not among them). False when the file cannot be read or is no PE image.
bool ReadImportedLibraries(const std::string& path, std::vector<std::string>* names);
