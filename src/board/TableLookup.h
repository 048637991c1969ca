// Lookup by name in the register and bitfield tables (ORVAN4_REG, TPX4_REG,
// TPX4_FIELD): the exact name first, else the one name the text begins.
// Each table ends at a row whose name is empty.
#ifndef ORVAN4_TABLELOOKUP_H_
#define ORVAN4_TABLELOOKUP_H_

#include <cstddef>
#include <cstring>
#include <string>

namespace orvan4 {

// The first row named exactly text, or null.
template <typename Row>
const Row* findExactName(const Row* table, const char* text) {
  if (!text) return nullptr;
  for (const Row* row = table; row->name[0] != '\0'; ++row) {
    if (std::strcmp(row->name, text) == 0) return row;
  }
  return nullptr;
}

// The first row named exactly text; else, for a text of at least minPrefix
// characters, the one row whose name begins with it. When none or several
// begin with it the result is null and *candidates becomes their names in
// table order, each followed by a newline; a shorter text leaves
// *candidates as it was.
template <typename Row>
const Row* findNameOrPrefix(const Row* table, const std::string& text, size_t minPrefix,
                            std::string* candidates) {
  if (const Row* exact = findExactName(table, text.c_str())) return exact;
  if (text.size() < minPrefix) return nullptr;
  const Row* only = nullptr;
  int matches = 0;
  std::string names;
  for (const Row* row = table; row->name[0] != '\0'; ++row) {
    if (std::strncmp(row->name, text.c_str(), text.size()) != 0) continue;
    names += std::string(row->name) + "\n";
    only = row;
    ++matches;
  }
  if (matches == 1) return only;
  *candidates = names;
  return nullptr;
}

}  // namespace orvan4

#endif  // ORVAN4_TABLELOOKUP_H_
