#include "auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "core/fiber.h"
#include "core/hex.h"

namespace postwach::auth {
namespace {

constexpr int kCost = 10;

// The bcrypt layer's errors, before the module prefix.
constexpr core::Sentinel ErrTooLong{"bcrypt: password length exceeds 72 bytes", core::ErrorKind::Invalid};
constexpr core::Sentinel ErrMismatch{"bcrypt: hashedPassword is not the hash of the given password"};

core::Result<std::string> bcrypt(std::string_view password, const char* setting) {
  if (password.size() > kMaxPasswordBytes) return core::fail(ErrTooLong);
  if (password.find('\0') != std::string_view::npos) {
    return core::fail("bcrypt: password contains a NUL byte", core::ErrorKind::Invalid);
  }
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  const char* hashed = nullptr;
  core::fiber::runSlow(
      [&] { hashed = crypt_rn(text.c_str(), setting, data.get(), sizeof(crypt_data)); });
  OPENSSL_cleanse(text.data(), text.size());
  if (!hashed || hashed[0] == '*') return core::fail("bcrypt: hashing failed");
  std::string result(hashed);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

core::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    return core::fail("auth: passwort muss mindestens " + std::to_string(kMinPasswordBytes) +
                      " Zeichen haben",
                      core::ErrorKind::Invalid);
  }
  std::array<char, 16> randomBytes;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(randomBytes.data()), randomBytes.size()) != 1) {
    return core::wrapped("auth: passwort hashen: ", core::Error("bcrypt: no random salt"));
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting;
  if (!crypt_gensalt_rn("$2a$", kCost, randomBytes.data(), randomBytes.size(), setting.data(),
                        setting.size())) {
    return core::wrapped("auth: passwort hashen: ", core::Error("bcrypt: salt generation failed"));
  }
  auto hash = bcrypt(password, setting.data());
  if (!hash) return core::wrapped("auth: passwort hashen: ", std::move(hash.error()));
  return hash;
}

core::Status VerifyPassword(std::string_view hash, std::string_view password) {
  if (!hash.starts_with("$2")) {
    return core::wrapped("auth: passwort ungültig: ", core::Error("bcrypt: unreadable hash"));
  }
  auto computed = bcrypt(password, std::string(hash).c_str());
  if (!computed) return core::wrapped("auth: passwort ungültig: ", std::move(computed.error()));
  if (computed->size() != hash.size() ||
      CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) != 0) {
    return core::wrapped("auth: passwort ungültig: ", core::Error(ErrMismatch));
  }
  return {};
}

core::Result<std::string> NewSessionToken() {
  std::array<unsigned char, 32> bytes;
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) {
    return core::wrapped("auth: token generieren: ", core::Error("random source failed"));
  }
  return core::hexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace postwach::auth
