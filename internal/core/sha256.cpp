#include "core/sha256.h"

#include <openssl/sha.h>

#include "core/hex.h"

namespace postwach::core {

std::string sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

}  // namespace postwach::core
