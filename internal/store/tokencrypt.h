#pragma once
// Protection of OAuth tokens at rest: AES-256-GCM under a key from the
// setting TOKEN_ENCRYPTION_KEY, a fresh random nonce per value, and the row
// it belongs to bound in as associated data, so a sealed value cannot be
// moved to another account, platform or column.
#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace postwach::store {

class TokenCipher {
 public:
  // The key as 64 hexadecimal digits.
  static core::Result<TokenCipher> fromHex(std::string_view hex);
  TokenCipher(const TokenCipher&) = default;
  TokenCipher& operator=(const TokenCipher&) = default;
  ~TokenCipher();

  // "v1:" followed by base64 of nonce, ciphertext and tag. The empty text
  // stays empty: that a token is absent is no secret.
  core::Result<std::string> seal(std::string_view plaintext, std::string_view binding) const;
  core::Result<std::string> open(std::string_view sealed, std::string_view binding) const;

  // A key of its own for another purpose, derived from this one (HMAC of
  // the purpose's name), so that one setting serves several uses without
  // any of them weakening another.
  std::string deriveKey(std::string_view purpose) const;

 private:
  TokenCipher() = default;
  std::array<unsigned char, 32> key_{};
};

}  // namespace postwach::store
