// Tenant logins: names, passwords and the verifiers servers store for them.
#include "schema/tenant_login.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/sha256.h"

namespace zelk::detail {

namespace {

using Digest = std::array<unsigned char, 32>;

constexpr int kScramIterations = 4096;  // what PostgreSQL's own clients use
constexpr std::size_t kScramSaltBytes = 16;
// Hexadecimal digits of the tenant name's digest in a login name.
constexpr std::size_t kNameDigestDigits = 12;

std::string_view bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

Digest hmacSha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
            &length) ||
      length != out.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(std::size_t(n));
  return out;
}

// The tenant name as far as it reads well in a login name: ASCII letters
// (lower case) and digits kept, anything else "_".
std::string readablePart(std::string_view dbName, std::size_t room) {
  std::string out;
  for (unsigned char c : dbName) {
    if (out.size() == room) break;
    if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += char(c);
    } else {
      out += '_';
    }
  }
  return out;
}

}  // namespace

TenantLogin deriveTenantLogin(std::string_view secret, std::string_view driver,
                              std::string_view dbName, std::size_t maxNameLength) {
  const std::string suffix = "_" + Sha256Hex(dbName).substr(0, kNameDigestDigits);
  const std::size_t fixed = kTenantLoginPrefix.size() + suffix.size();
  const std::size_t room = maxNameLength > fixed ? maxNameLength - fixed : 0;
  TenantLogin login;
  login.Name = std::string(kTenantLoginPrefix) + readablePart(dbName, room) + suffix;
  // The driver and a label keep this derivation apart from any other use of
  // the same secret; a NUL ends each part, so no two inputs run together.
  std::string message = "zelk tenant login";
  message.append(1, '\0').append(driver).append(1, '\0').append(dbName);
  login.Password = "Zt." + hex(bytes(hmacSha256(secret, message)), "0123456789abcdef");
  return login;
}

std::string postgresScramVerifier(std::string_view password, std::string_view salt) {
  Digest salted{};
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                        kScramIterations, EVP_sha256(), int(salted.size()), salted.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  const Digest clientKey = hmacSha256(bytes(salted), "Client Key");
  const Digest serverKey = hmacSha256(bytes(salted), "Server Key");
  const std::string storedKey = digest(EVP_sha256(), bytes(clientKey));
  return "SCRAM-SHA-256$" + std::to_string(kScramIterations) + ":" + base64(salt) + "$" +
         base64(storedKey) + ":" + base64(bytes(serverKey));
}

std::string postgresScramVerifier(std::string_view password) {
  std::array<unsigned char, kScramSaltBytes> salt{};
  if (RAND_bytes(salt.data(), int(salt.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return postgresScramVerifier(password, {reinterpret_cast<const char*>(salt.data()), salt.size()});
}

Error tenantLoginError(std::string_view step, const TenantLogin& login, std::string_view dbName,
                       const Error& err, std::initializer_list<std::string_view> hidden) {
  std::string message = err.Message();
  auto cut = [&message](std::string_view secret) {
    if (secret.empty()) return;
    constexpr std::string_view kHidden = "<hidden>";
    for (auto at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + kHidden.size())) {
      message.replace(at, secret.size(), kHidden);
    }
  };
  cut(login.Password);
  for (std::string_view secret : hidden) cut(secret);
  return Error::Server(Format("tenant login %s of %s: %s: %s", {login.Name, dbName, step, message}),
                       err.SqlState(), err.Number(), err.Category());
}

std::string mysqlNativePasswordHash(std::string_view password) {
  return "*" + hex(digest(EVP_sha1(), digest(EVP_sha1(), password)), "0123456789ABCDEF");
}

}  // namespace zelk::detail
