#include "users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace fam {
namespace {

// Runs a getpw*_r call, growing buf while the entry does not fit. The found
// entry, or null when there is none or the lookup failed.
template <class Call>
passwd* lookUp(std::vector<char>& buf, passwd& pw, Call call) {
  if (buf.empty()) {
    const long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(max > 0 ? static_cast<std::size_t>(max) : 1024);
  }
  passwd* found = nullptr;
  int err;
  while ((err = call(&pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (std::size_t{1} << 20)) {
    buf.resize(buf.size() * 2);
  }
  return err == 0 ? found : nullptr;
}

}  // namespace

std::string_view UserNames::lookup(std::uint32_t uid) {
  passwd pw{};
  const passwd* found = lookUp(buf_, pw, [uid](passwd* p, char* b, std::size_t n, passwd** r) {
    return getpwuid_r(uid, p, b, n, r);
  });
  if (found == nullptr) return "unknown";
  name_.assign(found->pw_name);
  return name_;
}

std::optional<std::string> lookupUidText(const std::string& name) {
  std::vector<char> buf;
  passwd pw{};
  const passwd* found = lookUp(buf, pw, [&name](passwd* p, char* b, std::size_t n, passwd** r) {
    return getpwnam_r(name.c_str(), p, b, n, r);
  });
  if (found == nullptr) return std::nullopt;
  return std::to_string(found->pw_uid);
}

}  // namespace fam
