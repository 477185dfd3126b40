#include "users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace fam {
namespace {

// Runs a getpw*_r call, growing buf while the entry does not fit and again
// after an interruption. Sets found to the entry, or to null when there is
// none or the lookup failed; returns the call's error number.
template <class Call>
int lookUp(std::vector<char>& buf, passwd& pw, passwd*& found, Call call) {
  if (buf.empty()) {
    const long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(max > 0 ? static_cast<std::size_t>(max) : 1024);
  }
  for (;;) {
    found = nullptr;
    const int err = call(&pw, buf.data(), buf.size(), &found);
    if (err == EINTR) continue;
    if (err != ERANGE || buf.size() >= (std::size_t{1} << 20)) return err;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string_view UserNames::lookup(std::uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  lookUp(buf_, pw, found, [uid](passwd* p, char* b, std::size_t n, passwd** r) {
    return getpwuid_r(uid, p, b, n, r);
  });
  if (found == nullptr) return "unknown";
  name_.assign(found->pw_name);
  return name_;
}

Result<std::optional<std::string>> lookupUidText(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::optional<std::string>();
  const std::string cName(name);
  std::vector<char> buf;
  passwd pw{};
  passwd* found = nullptr;
  const int err = lookUp(buf, pw, found, [&cName](passwd* p, char* b, std::size_t n, passwd** r) {
    return getpwnam_r(cName.c_str(), p, b, n, r);
  });
  if (found != nullptr) return std::optional<std::string>(std::to_string(found->pw_uid));
  // getpwnam_r(3) lets "not found" come back as one of these errors too,
  // depending on the database backend.
  if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) {
    return std::optional<std::string>();
  }
  return Error::fromErrno(err);
}

}  // namespace fam
