// Lookups in the system's password database. Nothing is cached: a change to
// the database shows in the next lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace fam {

// Account names by uid, with a buffer kept from one lookup to the next.
class UserNames {
 public:
  // The account's login name, or "unknown" when there is none or the
  // lookup fails. The view lives until the next call.
  std::string_view lookup(std::uint32_t uid);

 private:
  std::vector<char> buf_;
  std::string name_;
};

// The uid of the account with that login name, as decimal text. Nothing
// when no account has the name; an error with the errno when the lookup
// itself failed (the database unreachable, out of memory or descriptors).
// A name that holds a zero byte names no account: the database's C
// interface would see only the part before the zero, another name.
Result<std::optional<std::string>> lookupUidText(std::string_view name);

}  // namespace fam
