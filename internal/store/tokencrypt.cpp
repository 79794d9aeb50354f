/*
 * Encrypts short texts into printable strings and back with AES-256-GCM from OpenSSL. fromHex is
 * the way in: it turns the setting into the 32 key bytes that seal, open and deriveKey all read.
 * seal lays out 12 nonce bytes, the ciphertext and 16 tag bytes in one buffer and encodes it
 * behind the version prefix; open undoes these steps in reverse. The binding is authenticated but
 * not stored in the result, so a caller has to pass open the very binding it gave seal.
 */
#include "store/tokencrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "core/sha256.h"

namespace postwach::store {
namespace {

constexpr std::string_view kVersion = "v1:";
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns 0 to 15, or -1 for a character that is no hex digit, which fromHex must test before it
// combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Base64 makes 4 characters of each started group of 3 bytes: 33 bytes give 44 characters, 34
  // give 48. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool unbase64(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so "QQ==" reports 3 bytes although
  // only 1 is real. The surplus has to be cut off here, or the tag would no longer sit at the end
  // of the buffer.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return true;
}

}  // namespace

// A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not. Each copy of the
// cipher holds its own key bytes and wipes them itself.
TokenCipher::~TokenCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

core::Result<TokenCipher> TokenCipher::fromHex(std::string_view hex) {
  if (hex.size() != 64) {
    return core::fail("TOKEN_ENCRYPTION_KEY muss aus 64 Hexadezimalziffern bestehen (256 Bit)");
  }
  TokenCipher cipher;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return core::fail("TOKEN_ENCRYPTION_KEY muss aus 64 Hexadezimalziffern bestehen (256 Bit)");
    }
    // The first digit of a pair is the high half: "7f" becomes 7 * 16 + 15 = 127.
    cipher.key_[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return cipher;
}

// The raw key bytes go in with an explicit length, so a zero byte in the key does not cut it
// short. The same key and purpose give the same result each time.
std::string TokenCipher::deriveKey(std::string_view purpose) const {
  return core::hmacSha256(
      std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()), purpose);
}

core::Result<std::string> TokenCipher::seal(std::string_view plaintext,
                                            std::string_view binding) const {
  if (plaintext.empty()) return std::string();
  // A 5-byte text needs 12 + 5 + 16 = 33 bytes, which end up as 44 base64 characters after the
  // prefix.
  std::vector<unsigned char> out(kNonceSize + plaintext.size() + kTagSize);
  // GCM breaks down if a nonce is used twice under one key, so without fresh random bytes nothing
  // is sealed. It also means that sealing the same text twice gives different strings, which
  // cannot be compared for equality.
  if (RAND_bytes(out.data(), kNonceSize) != 1) return core::fail("token seal: no random nonce");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed by GCM: key and nonce, then the binding (a null output marks it as
  // associated data), then the text, and the tag only after the final call. GCM adds no padding,
  // so the ciphertext is as long as the text and the tag's place is known beforehand.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                                      out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(binding.data()),
                              static_cast<int>(binding.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + kNonceSize + plaintext.size()) == 1;
  if (!ok) return core::fail("token seal: encryption failed");
  return std::string(kVersion) + base64(out);
}

core::Result<std::string> TokenCipher::open(std::string_view sealed,
                                            std::string_view binding) const {
  if (sealed.empty()) return std::string();
  std::vector<unsigned char> raw;
  // The prefix test comes first so that substr stays in range, and the length test guarantees that
  // the subtraction below cannot wrap. Exactly 28 decoded bytes pass and stand for an empty
  // ciphertext.
  if (!sealed.starts_with(kVersion) || !unbase64(sealed.substr(kVersion.size()), raw) ||
      raw.size() < static_cast<std::size_t>(kNonceSize + kTagSize)) {
    return core::fail("token open: not a sealed token");
  }
  std::size_t size = raw.size() - kNonceSize - kTagSize;
  std::string plaintext(size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The text is written out before it is verified; only the final call compares the tag, which
  // therefore has to be set before it. Nothing in plaintext may be used until ok is true. A
  // different binding fails here just as a wrong key does.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                                      raw.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(binding.data()),
                              static_cast<int>(binding.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &len,
                              raw.data() + kNonceSize, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                raw.data() + kNonceSize + size) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + len,
                                &len) == 1;
  if (!ok) return core::fail("token open: authentication failed (wrong key or altered value)");
  return plaintext;
}

}  // namespace postwach::store
