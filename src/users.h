// Lookups in the system's password database. Nothing is cached: a change to
// the database shows in the next lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The uid of the account with that login name as decimal text, or nothing
// when no account has the name or the lookup fails.
std::optional<std::string> lookupUidText(const std::string& name);

}  // namespace fam
