#include "error.h"

#include <cctype>
#include <cstring>

namespace fam {

std::string Error::errnoText(int errnum) {
  char buf[128];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::fromErrno(int errnum) { return Error(errnoText(errnum), errnum); }

Error Error::wrap(std::string_view phrase) const& { return Error(*this).wrap(phrase); }

Error Error::wrap(std::string_view phrase) && {
  std::string text;
  text.reserve(phrase.size() + 2 + text_.size());
  text.append(phrase).append(": ").append(text_);
  Error outer(std::move(text));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

Error Error::flatten(std::string_view phrase) const {
  std::string text;
  text.reserve(phrase.size() + 2 + text_.size());
  text.append(phrase).append(": ").append(text_);
  return Error(std::move(text), errnum());
}

int Error::errnum() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::is(const ErrorKind& kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

}  // namespace fam
