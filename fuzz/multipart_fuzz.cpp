// libFuzzer target for the form parsers: the first line of the input is the
// Content-Type header, the rest the request body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  postwach::web::Request req;
  req.method = "POST";
  req.path = "/pruefen";
  req.headers.add("Content-Type", input.substr(0, newline));
  req.body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  postwach::web::Form fallback;
  auto form = postwach::web::parseMultipartForm(req, &fallback);
  if (form) {
    for (const auto& file : form->files) {
      // Every file part must lie inside the body.
      if (file.data.data() < req.body.data() ||
          file.data.data() + file.data.size() > req.body.data() + req.body.size()) {
        __builtin_trap();
      }
    }
  }
  (void)postwach::web::cookieValue(req, "postwach_session");
  return 0;
}
